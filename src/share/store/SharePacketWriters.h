#pragma once
// Writers of the peer messages that answer from the shared files: the file
// status, the hash sets and the browsing of shared folders. They look into
// the program's share store (AccessGateway::current()) and, for files still
// being downloaded, the download side (transferHooks()); the other writers
// are in net/PeerPacketWriters.h and follow the same rules.

class Hash128;
class PeerPacketSink;

// 'P' with the file hash and a bit array: empty for a complete shared file,
// else the download's part map (peer revision 0) or crumb map (revision 1
// or more). 'H' when the file is neither shared nor being downloaded with a
// partial file.
bool sendFileStatus(PeerPacketSink* connection, const Hash128& fileHash);
// 'R' with the file hash and the part-hash list (count 0 when none are
// held); 'H' when the file is not shared.
bool sendHashSetAnswer(PeerPacketSink* connection, const Hash128& fileHash);
// 'h' with the file hash and the file's hash set; 'H' when not shared.
bool sendHashSetAnswerWithCrumbs(PeerPacketSink* connection, const Hash128& fileHash);
// '_' with a u32 count and the names of "!Incomplete Files" and of every
// shared directory, each only when it holds at least one file. A frame is
// never longer than receivers accept (frame::kMaxBodyLength): the names that
// would take it past that are left out.
bool sendSharedDirList(PeerPacketSink* connection);
// 0x60 with the directory name and its files in network form, their
// transfer tags removed; nothing for a name without files. A receiver
// replaces its listing of the directory with each answer, so a list too long
// for one frame (frame::kMaxBodyLength) is not split: the answer carries the
// directory's first files, as many as the frame holds.
bool sendSharedFilesInDir(PeerPacketSink* connection, const char* directoryName);
