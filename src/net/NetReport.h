#pragma once

// Reporting of the connection core through the global user interface; each
// does nothing while there is none. Pass outside text as an argument, never
// as the format.
void netPrintLine(const char* format, ...);
void netPrintVerbose(const char* format, ...);
void netPrintAndLog(const char* format, ...);
void netLog(const char* format, ...);
// Whether verbose lines are printed now (false without a user interface);
// lets a caller skip building the text of a line nobody will see.
bool netVerbose();
