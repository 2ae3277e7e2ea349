#pragma once

// The OPC DA toolkit stand-in: the records the program exchanges with the toolkit. The service,
// item registration, cache and client surface are declared below these records.

#include "platform/com.h"

typedef unsigned int loTagId;

// Time stamp, error and quality of one item as the cache keeps them.
struct loTagState
{
    FILETIME tsTime;
    HRESULT tsError;
    WORD tsQuality;
};

// The tag-value record: what the cache takes unchanged from a tag.
struct loTagValue
{
    VARIANT tvValue;
    loTagState tvState;
    loTagId tvTi;
};

// One element of the arrays that the toolkit hands to the driver callbacks.
struct loTagPair
{
    loTagId tpTi;   // the item's tag id; a write callback zeroes it so the toolkit stores nothing
    void *tpRt;     // the real-tag pointer given at registration (the program's Tag)
    unsigned tpAP;  // the update rate in milliseconds
};
