/*
 * Turns the build-time macros into Qt values; the signing context is copied with an explicit
 * length, while the other texts end at their first NUL.
 */
#include "app/UpdateConstants.h"

#include "app/UpdateBuildConfig.h"

static_assert(sizeof(TV_UPDATE_SIGNING_CONTEXT) - 1 == kSigningContextBytes,
              "the signing context is 29 bytes with its line feed");

QByteArray updateSigningContext() {
    return QByteArray(TV_UPDATE_SIGNING_CONTEXT, kSigningContextBytes);
}

QByteArray builtInTrustedKeys() { return QByteArray(TV_UPDATE_TRUSTED_KEYS); }

QString builtInIndexUrl() { return QString::fromLatin1(TV_UPDATE_INDEX_URL); }

QString runningVersionText() { return QString::fromLatin1(TV_APP_VERSION); }
