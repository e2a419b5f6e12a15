#include "app/action_modules/plots.h"

#include "app/actions.h"
