// Layer check fixture: script on engine and json, and on the test doubles.
#include <lua.h>
#include "platform/engine/Low.h"
#include "platform/json/Value.h"
#include "platform/testing/Fake.h"
