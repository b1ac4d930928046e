/*
 * Lets a MetaList create UserMeta records as its elements.
 */
#include "net/peer/UserList.h"

#include "net/peer/UserMeta.h"

Meta* UserList::newElement() { return new UserMeta(); }
