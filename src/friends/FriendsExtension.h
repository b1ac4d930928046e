#pragma once
// Joins the friend list, the message pool and the friend message handler to
// the client application: installFriends() before the application is built.
class AppExtension;

// The friend part's hook object (one per process).
AppExtension& friendsExtension();
// Installs it as the application's extension and lets friend links add
// friends.
void installFriends();
