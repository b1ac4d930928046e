#pragma once
// The console commands of the transfer side besides the download ones:
// directories and shares, uploads and the upload queue, bandwidth limits and
// the transfer switches. registerTransferCommands appends one object of each
// to a command list, in the order of the command table.

class LL;

void registerTransferCommands(LL& general);
