#include "app/action_modules/selection.h"

#include "app/actions.h"
