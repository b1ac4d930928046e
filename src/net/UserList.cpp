/*
 * Makes each new element of the list a UserMeta.
 */
#include "net/UserList.h"

#include "net/UserMeta.h"

Meta* UserList::newElement() { return new UserMeta(); }
