// Shared test helpers live in headers; this unit keeps the support library non-empty.
#include "unit/support/fake_app.h"
#include "unit/support/temp_dir.h"
