// Layer check fixture: what a shell folder may and may not include.
#include "versioning/Check.h"

#include <filesystem>
#include <sys/stat.h>
#include   <nlohmann/json.hpp>

#include "Check.h"
#include "lua.h"
#include "base/Setting.h"
#include "platform/engine/Low.h"
#include "platform/testing/Fake.h"
#include "platform/widgets/Panel.h"
