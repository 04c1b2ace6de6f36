/*
 * Holds the installed opener in a function-local static, so it exists from first use and each set
 * replaces it.
 */
#include "tabs/CutResultComparisonOpener.h"

#include <utility>

namespace {

CutResultComparisonOpener& installedOpener() {
    static CutResultComparisonOpener opener;
    return opener;
}

}  // namespace

void setCutResultComparisonOpener(CutResultComparisonOpener opener) { installedOpener() = std::move(opener); }

const CutResultComparisonOpener& cutResultComparisonOpener() { return installedOpener(); }
