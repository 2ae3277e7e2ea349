#pragma once

// Integer VARIANTs, made the way a client of the toolkit makes them.

#include "platform/com.h"

inline VARIANT initializedVariant(VARTYPE vt)
{
    VARIANT r;
    VariantInit(&r);
    r.vt = vt;
    return r;
}

inline VARIANT i4(LONG v)
{
    VARIANT r = initializedVariant(VT_I4);
    r.lVal = v;
    return r;
}

inline VARIANT i2(SHORT v)
{
    VARIANT r = initializedVariant(VT_I2);
    r.iVal = v;
    return r;
}
