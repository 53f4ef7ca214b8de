// Resource identifiers shared by kemto.rc and the code that loads the resources.
#pragma once

#define KEMTO_ICON 1
