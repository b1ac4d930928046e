#include "app/WendrelCLCUI.h"

WendrelUI::~WendrelUI() = default;

WendrelCLCUI::~WendrelCLCUI() = default;

void WendrelCLCUI::appStarted() {}

void WendrelCLCUI::appStopped() {}
