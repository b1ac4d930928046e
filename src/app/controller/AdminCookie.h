#pragma once
// The admin cookie: a secret that lets a local controller log in without the
// admin password. It is written to "<tmp>/.bw-auth-cookie-<admin port>"
// ("<cookie>\n<pid>\n", mode 0600; <tmp> is the first of TMPDIR, TMP, TEMP
// that is set, else "/tmp"), passed to child processes in the environment,
// and removed at every exit. The client only writes the file; the login
// compares against the cookie held in memory, so a value inherited from
// another run is never a valid login.
#include <cstdint>
#include <string>

namespace ctl {

// Bytes of randomness in a cookie; its text is twice as many hex digits.
constexpr size_t kCookieBytes = 32;

// "<tmp>/.bw-auth-cookie-<port>".
std::string adminCookiePath(uint32_t port);

// Makes a new cookie and its file. A regular file of ours left at the path
// by an earlier run is removed first; anything else there (a link, another
// user's file) stays untouched and no cookie is made. Prints the reason and
// answers false on failure.
bool createAdminCookie(uint32_t port);

// Removes the cookie file this process made (when it made one) and forgets
// the cookie. Safe to call more than once.
void removeAdminCookie();

// Whether the text is this process's cookie (never true without one).
bool isAdminCookie(const std::string& text);

// Compares two secrets in time that depends only on their lengths.
bool sameSecret(const std::string& a, const std::string& b);

}  // namespace ctl
