#include "app/action_modules/maps.h"

#include "app/actions.h"
