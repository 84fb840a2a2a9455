// Recording, file transfer and file publishing through the manager. Not built yet: each operation
// does what a released manager does (false, 0 or null; nothing kept).
#include "server/MessagingProtocolManagement.h"
