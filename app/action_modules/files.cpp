#include "app/action_modules/files.h"

#include "app/actions.h"
