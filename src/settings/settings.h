#pragma once
// The settings store: the record, its defaults, its text forms and its persistence.

#include "src/settings/defaults.h"
#include "src/settings/enum_names.h"
#include "src/settings/settings_store.h"
#include "src/settings/settings_types.h"
