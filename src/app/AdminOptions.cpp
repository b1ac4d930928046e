/*
 * Keeps the admin port and login in memory behind one mutex, since two threads may use them.
 * Loading and saving copy them between the options node and the fields. The getters return copies,
 * so what a caller holds stays unchanged when another thread sets new values.
 */
#include "app/AdminOptions.h"

#include "core/xml/XMLNode.h"

void AdminOptions::load(const XMLNode* options)
{
    if (!options) return;
    int32_t port = 0;
    // A port of 70000 is read but fails the range check, so 4663 replaces whatever port was held
    // before.
    const bool havePort = options->getChildInt(kDoorPortKey, port) && isValidPort(port);
    const char* name = options->getChildValue(kNameKey);
    const char* password = options->getChildValue(kPassKey);

    std::lock_guard<std::mutex> guard(lock_);
    doorPort_ = havePort ? uint32_t(port) : kDefaultDoorPort;
    name_ = name ? name : "";
    password_ = password ? password : "";
}

void AdminOptions::save(XMLNode* options) const
{
    if (!options) return;
    std::lock_guard<std::mutex> guard(lock_);
    options->setChildInt(kDoorPortKey, int32_t(doorPort_));
    options->setChildValue(kNameKey, name_.c_str());
    options->setChildValue(kPassKey, password_.c_str());
}

uint32_t AdminOptions::doorPort() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return doorPort_;
}

bool AdminOptions::setDoorPort(int64_t port)
{
    // Checked while still 64 bits wide: 4294967297 cast to uint32_t first would become 1 and pass.
    if (!isValidPort(port)) return false;
    std::lock_guard<std::mutex> guard(lock_);
    doorPort_ = uint32_t(port);
    return true;
}

std::string AdminOptions::name() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return name_;
}

i4_secureStr AdminOptions::password() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return password_;
}

void AdminOptions::setLogin(const char* name, const char* password)
{
    std::lock_guard<std::mutex> guard(lock_);
    name_ = name ? name : "";
    password_ = password ? password : "";
}

AdminOptions& theAdminOptions()
{
    static AdminOptions options;
    return options;
}
