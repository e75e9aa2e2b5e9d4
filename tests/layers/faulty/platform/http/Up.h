// Layer check fixture: http on engine (down) and on json (no link between them).
#pragma once
#include <curl/curl.h>
#include "platform/engine/Low.h"
#include "platform/json/Value.h"
