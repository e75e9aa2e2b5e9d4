// Layer check fixture: base with a system header and an upward include.
#pragma once
#include <string>
#include <unistd.h>
#include "platform/engine/Low.h"
#include "versioning/Check.h"
