// The one type WebView2.h takes from the Windows SDK's EventToken.h, which MinGW-w64 does not carry:
// the token an add_* event registration hands back for the matching remove_*.
#pragma once
#ifndef __eventtoken_h__
#define __eventtoken_h__

#include <stdint.h>

typedef struct EventRegistrationToken {
    int64_t value;
} EventRegistrationToken;

#endif
