// Keys and built-in English texts of the numbered string table.
#include "core/strings/XMLStringTable.h"

namespace {

// One row of kNumbered, whose position is its id. A row inserted in the middle shifts the ids
// after it: applySpecialTagTexts counts up from text 52, "Name", so one extra row before that
// would make tag row 1 show "Connections Full." instead. The array has kSlots = 89 + 1 = 90
// entries, so a surplus row does not compile, while a missing one compiles and leaves null
// pointers at the end.
struct NumberedText
{
    // Used by XMLStringTable::load as the name of an element under STRINGS, whose "label" replaces
    // the text. Keys need not be unique: ids 4 and 89 both hold "STRINGS_DL_STATUS_PAUSED", so one
    // label in a document replaces the text of both.
    const char* key;
    // In force while no document is loaded, and after a load for an id whose key has no label
    // there. It must not be null, since the table's constructor and load copy it into a
    // std::string.
    const char* text;
};

// Index is the id callers use. Index 0 is never handed out; 89 shares the
// key of 4 with an empty text.
constexpr NumberedText kNumbered[XMLStringTable::kSlots] = {
    {"", ""},
    {"STRINGS_DL_STATUS_QUEUED", "Queued"},  // 1
    {"STRINGS_DL_STATUS_LOOKING", "Looking..."},  // 2
    {"STRINGS_DL_STATUS_DOWNLOADING", "Downloading"},  // 3
    {"STRINGS_DL_STATUS_PAUSED", "Paused"},  // 4
    {"STRINGS_DL_STATUS_DISKFULL", "Insufficient Disk Space."},  // 5
    {"STRINGS_DL_STATUS_NOSOURCES", "No Sources"},  // 6
    {"STRINGS_DL_STATUS_DONE", "Done"},  // 7
    {"STRINGS_DL_STATUS_HASHING", "Hashing..."},  // 8
    {"STRINGS_DL_STATUS_ERROR_LOADING", "Error loading."},  // 9
    {"STRINGS_DL_STATUS_COMPLETING", "Completing"},  // 10
    {"STRINGS_DL_STATUS_COMPLETE", "Complete"},  // 11
    {"STRINGS_DL_STATUS_CORRUPTED", "Corrupted"},  // 12
    {"STRINGS_DL_STATUS_ERROR_HASHING", "Error hashing."},  // 13
    {"STRINGS_DL_STATUS_TRANSFERING", "Transferring."},  // 14
    {"STRINGS_ALREADY_DOWNLOADING", "You are already downloading"},  // 15
    {"STRINGS_DOWNLOADING", "Downloading"},  // 16
    {"STRINGS_ALREADY_HAVE", "You already have"},  // 17
    {"STRINGS_COULDNT_CREATE_TEMP_FILE", "Couldn't create temp file. Check temp directory in options."},  // 18
    {"STRINGS_CANT_CANCEL_HASH", "Can't cancel while hashing."},  // 19
    {"STRINGS_SETTINGS_NOT_SAVED", "Settings couldn't be saved"},  // 20
    {"STRINGS_NO_SEARCH_EXTEND", "No search to extend."},  // 21
    {"STRINGS_EXTENDING_TO", "Extending to:"},  // 22
    {"STRINGS_SENDING_SEARCH", "Sending search."},  // 23
    {"STRINGS_CANT_OPEN_PORT", "Can't Listen for connections. Please adjust your proxy settings in the options tab."},  // 24
    {"STRINGS_UNKNOWN_COMMAND", "Unrecognized command. type ? for help"},  // 25
    {"STRINGS_NONE", "None."},  // 26
    {"STRINGS_ADDED", "added"},  // 27
    {"STRINGS_INVALID_ARGUMENTS", "Invalid arguments"},  // 28
    {"STRINGS_CANT_CHANGE_TEMP", "Can't change temporary directory with pending downloads."},  // 29
    {"STRINGS_ASKING", "Asking"},  // 30
    {"STRINGS_FOR_FILE_LIST", "for file list."},  // 31
    {"STRINGS_WAITING_CONNECTION", "Waiting for connection."},  // 32
    {"STRINGS_CANT_CONNECT_USER", "Can't connect to User."},  // 33
    {"STRINGS_LOADING_SHARED", "Loading shared files..."},  // 34
    {"STRINGS_COULDNT_HASH", "Couldn't hash"},  // 35
    {"STRINGS_DONE_LOADING_SHARED", "Done loading shared files."},  // 36
    {"STRINGS_PLACED_ON_Q", "Placed on connection Queue."},  // 37
    {"STRINGS_CORRUPTION_FOUND", "Corruption found in"},  // 38
    {"STRINGS_AT", "at"},  // 39
    {"STRINGS_CORRUPTED_DOWNLOAD", "Corrupted Download"},  // 40
    {"STRINGS_COULDNT_BE_MOVED", "could not be moved to"},  // 41
    {"STRINGS_COULDNT_LOAD_PARTS", "Couldn't load partials"},  // 42
    {"STRINGS_NOT_CONNECTED", "Not connected to a server."},  // 43
    {"STRINGS_ALREADY_TRYING_CONNECT", "Already trying to connect."},  // 44
    {"STRINGS_ALREADY_CONNECTED_TO", "Already connected to that server."},  // 45
    {"STRINGS_CANT_CONNECT_TO", "Can't connect to"},  // 46
    {"STRINGS_ALREADY_CONNECTED", "Already Connected."},  // 47
    {"STRINGS_CONNECTING_TO", "Connecting to"},  // 48
    {"STRINGS_ALREADY_TRYING_THIS_CONNECT", "Already trying to connect to that server."},  // 49
    {"STRINGS_NO_MORE_EXTEND", "No more servers to extend to."},  // 50
    {"STRINGS_CONNECTIONS_FULL", "Connections Full."},  // 51
    {"STRINGS_NAME", "Name"},  // 52
    {"STRINGS_SIZE", "Size"},  // 53
    {"STRINGS_TYPE", "Type"},  // 54
    {"STRINGS_FORMAT", "Format"},  // 55
    {"STRINGS_COLTYPE", "Collection Type"},  // 56
    {"STRINGS_DESC", "Description"},  // 57
    {"STRINGS_PORT", "Port"},  // 58
    {"STRINGS_IP", "IP"},  // 59
    {"STRINGS_VERSION", "Version"},  // 60
    {"STRINGS_PRIORITY", "Priority"},  // 61
    {"STRINGS_AVAILABILITY", "Availability"},  // 62
    {"STRINGS_ASSIGNED_SLOT", "Assigned Slot:"},  // 63
    {"STRINGS_NUM_ON_Q", "Number on Queue:"},  // 64
    {"STRINGS_CALLING", "Calling"},  // 65
    {"STRINGS_PMSG_MAKING_CON", "Making Connection. Please wait..."},  // 66
    {"STRINGS_PMSG_CANT_CON", "Can't connect to other user."},  // 67
    {"STRINGS_PMSG_STATENAME0", "Connected"},  // 68
    {"STRINGS_PMSG_STATENAME1", "Waiting"},  // 69
    {"STRINGS_PMSG_STATENAME2", "Routing"},  // 70
    {"STRINGS_PMSG_STATENAME3", "Can't Connect"},  // 71
    {"STRINGS_ENTER_USER_IP", "Enter the users' IP that you want to add."},  // 72
    {"STRINGS_ENTER_SERVER_IP", "Enter the server's IP that you want to add."},  // 73
    {"STRINGS_NO_RESULTS", "No search results found."},  // 74
    {"STRINGS_CANTSHARE", "You really shouldn't share that directory."},  // 75
    {"STRINGS_SURE_CANCEL", "Are you sure you want to cancel"},  // 76
    {"STRINGS_CONFIRM_CANCEL", "Confirm Cancel"},  // 77
    {"STRINGS_FSS_UNASKED", "Unasked"},  // 78
    {"STRINGS_FSS_WAITCONNECTION", "Waiting for connection"},  // 79
    {"STRINGS_FSS_WAIT_CHUNKS_BQ", "Waiting for connection"},  // 80
    {"STRINGS_FSS_ONQUEUE", "Queue Place:"},  // 81
    {"STRINGS_FSS_WAIT_CHUNKS", "Waiting for chunks"},  // 82
    {"STRINGS_FSS_TRANSFERRING", "Transferring"},  // 83
    {"STRINGS_FSS_BADSOURCE", "Bad Source"},  // 84
    {"STRINGS_FSS_GONE", "Gone"},  // 85
    {"STRINGS_FSS_NONEEDED", "No Needed Parts"},  // 86
    {"STRINGS_FSS_ASKING_PARTNER", "Asking Partner"},  // 87
    {"STRINGS_FSS_PARTNER", "Partner"},  // 88
    {"STRINGS_DL_STATUS_PAUSED", ""},  // 89
};

}  // namespace

// Gives load the element name to search for, one id at a time; for id 52 that is "STRINGS_NAME".
// The pointer is to a string literal, so it stays valid for the whole run and is not to be freed.
const char* builtinStringKey(int id)
{
    // kLastId is itself a valid id, hence > and not >=: 89 is answered and 90 gets null. The test
    // for negatives is needed because id is signed and would index before the array. Index 0
    // passes, although getById refuses it.
    if (id < 0 || id > XMLStringTable::kLastId) return nullptr;
    return kNumbered[id].key;
}

// Answers the built-in text whatever document is loaded; getById gives the one in force. For id 52
// this stays "Name" even when a document labels STRINGS_NAME otherwise.
const char* builtinStringText(int id)
{
    // Same bounds as builtinStringKey, so an id has both a key and a text or neither. The table's
    // constructor asks for 0 to 89 and load for 1 to 89, so neither meets the null.
    if (id < 0 || id > XMLStringTable::kLastId) return nullptr;
    return kNumbered[id].text;
}
