#include "app/action_modules/channels.h"

#include "app/actions.h"
