#pragma once
// Console commands of the transfer side that no command table holds: a
// table that wants them makes them with the word it chooses.
//   ViewUploadSlotsSC  the upload pool's slots and waiting uploads
//   PingPeerSC         sends a ping to connection number n (from 1)
//   KickPeerSC         does nothing
//   ResetDownloadSC    does nothing
//   ViewGapsSC         the gaps and the crumb table of the download of a
//                      file hash

#include "core/app/ServantCommand.h"

class ConnectionService;
class DLPool;
class UploadPool;

class ViewUploadSlotsSC : public ServantCommand {
public:
    ViewUploadSlotsSC(const char* word, UploadPool& pool, const char* help = "");
    void execute(UserCommand& command) override;

private:
    UploadPool& pool_;
};

class PingPeerSC : public ServantCommand {
public:
    // service: null takes the current connection service when run.
    explicit PingPeerSC(const char* word, ConnectionService* service = nullptr, const char* help = "");
    void execute(UserCommand& command) override;

private:
    ConnectionService* service_;
};

class KickPeerSC : public ServantCommand {
public:
    explicit KickPeerSC(const char* word, const char* help = "") : ServantCommand(word, help) {}
    void execute(UserCommand&) override {}
};

class ResetDownloadSC : public ServantCommand {
public:
    explicit ResetDownloadSC(const char* word, const char* help = "") : ServantCommand(word, help) {}
    void execute(UserCommand&) override {}
};

class ViewGapsSC : public ServantCommand {
public:
    ViewGapsSC(const char* word, DLPool& pool, const char* help = "");
    void execute(UserCommand& command) override;

private:
    DLPool& pool_;
};
