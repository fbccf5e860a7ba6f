// outbox_legacy: import of the flat outbox files of older releases into the
// outbox database at start-up (the administrator's and each SMS user's
// "<user>_outbox.dat", "smsoutbox_new.dat", "smsoutbox.dat"), after which
// they are removed and the outbox is saved to flash.
#pragma once

#include "outbox_store.h"

// Imports whatever legacy files exist. True when at least one existed.
bool outbox_import_legacy(outbox_store *store);
