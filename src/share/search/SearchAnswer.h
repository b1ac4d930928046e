#pragma once
// Answering a search from a file list.

class FileList;
class Hash128;
class ResultCallback;
class Search;

// Answers a search from a directory's file list: one DHT entry per record
// that the search accepts, keyed by the request's target with the record's
// file hash as value id, holding the record's published tags, the string tag
// "path_passthrough" with the record's virtual path (virtualDirectory, '/'
// and the file name; never the local path) and, when the asking user is
// connected, the boolean tag "Available" set true. Each entry goes to the
// callback, which owns it.
void answerSearchFromFiles(const FileList& files, const char* virtualDirectory, const Search* search,
                           const Hash128& target, bool askerConnected, ResultCallback& callback);
