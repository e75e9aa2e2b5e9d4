// Layer check fixture: the top folder may include every folder below it.
#include <vector>
#include "base/Setting.h"
#include "platform/http/Up.h"
#include "versioning/Check.h"
