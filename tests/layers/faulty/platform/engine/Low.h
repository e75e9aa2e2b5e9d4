// Layer check fixture: the lowest platform piece reaching up.
#pragma once
#include <zlib.h>
#include "platform/engine/Other.h"
#include "platform/http/Up.h"
