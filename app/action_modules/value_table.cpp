#include "app/action_modules/value_table.h"

#include "app/actions.h"
