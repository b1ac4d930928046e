#pragma once
// PublishUI: the user interface's end of keyword searches. Every result
// passes the result filter (FilterMaster, "filters.txt"); what passes is
// shown by the concrete interface. The newest PublishUI is the one searches
// without a callback of their own report to (thePublishUI()).
#include "dht/requests/SearchCallbacks.h"

class PublishUI : public ResultCallback {
public:
    PublishUI();
    ~PublishUI() override;
    PublishUI(const PublishUI&) = delete;
    PublishUI& operator=(const PublishUI&) = delete;

    // Filters, then shows.
    void onResult(const Service& entry) final;
    // True when the filter drops the entry; else the entry is shown and the
    // answer is showResult's.
    bool checkFilter(const Service& entry);

protected:
    // A result that passed the filter.
    virtual bool showResult(const Service& entry) = 0;
};

// The newest live PublishUI, or null.
PublishUI* thePublishUI();
