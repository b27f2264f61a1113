/*
 * Defines the one settings object, holding its defaults until other values are stored.
 */
#include "appmgr/global_settings.h"

GlobalSettings globalSettings;
