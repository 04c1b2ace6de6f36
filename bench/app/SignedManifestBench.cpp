// parseSignedManifest at its input bounds: a payload of 32 KiB and four
// signature entries that all name the trusted key, the first three failing,
// so every call verifies four signatures before it accepts.

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>
#include <stdexcept>

#include "BenchSupport.h"
#include "ReleaseSigning.h"
#include "app/AppUpdate.h"

namespace {

// Inputs of one benchmark run, built before the timed loop. The clock handed to the parser is a
// fixed instant, years before the release's 2030 expiry, so the result does not depend on the day
// the benchmark runs.
struct Fixture {
    QByteArray body;
    QByteArray trustedKeys;
    QDateTime now = QDateTime::fromString(QStringLiteral("2026-12-12T12:00:00Z"), Qt::ISODate);
};

// Builds a manifest with the given number of signature entries, the last of them valid. With 4
// there are three failing entries and then the valid one; with 1 the loop adds nothing and the
// valid entry stands alone.
Fixture makeFixture(int verifications) {
    const auto key = tv::os::P256PrivateKey::generate();
    const auto stranger = tv::os::P256PrivateKey::generate();
    if (!key || !stranger) throw std::runtime_error("key generation failed");

    ReleasePayload release;
    release.version = QStringLiteral("1.2.0");
    release.revision = 7;
    release.expiresUtc = QStringLiteral("2030-01-01T00:00:00Z");
    release.installerUrl = QUrl(QStringLiteral("https://127.0.0.1:8443/apps/tarvelo_sign/1.2.0/TarveloSetup.exe"));
    release.installerSha256 = QCryptographicHash::hash("installer", QCryptographicHash::Sha256);
    release.installerSize = 9;
    release.notes = QString();
    QJsonObject fields = releasePayloadObject(release);
    // Size with empty notes. Each 'n' needs no JSON escape and adds exactly one byte, so a base of
    // 400 bytes would take 32768 - 400 = 32368 of them to reach the limit.
    const qsizetype base = compactJson(fields).size();
    fields.insert(QStringLiteral("notes"), QString(kManifestPayloadMaxBytes - base, QLatin1Char('n')));
    const QByteArray payload = compactJson(fields);
    // The notes must land exactly on the limit: one byte less would no longer measure the bound.
    if (payload.size() != kManifestPayloadMaxBytes) throw std::runtime_error("payload size");

    const QJsonObject valid = signManifestPayload(*key, payload);
    // Signed by another key under the trusted key's id: verified, and failing.
    QJsonObject failing = signManifestPayload(*stranger, payload);
    failing.insert(QStringLiteral("keyId"), valid.value(QStringLiteral("keyId")));
    QJsonArray signatures;
    for (int i = 1; i < verifications; ++i) signatures.append(failing);
    // The valid entry goes last, so a parser that stops at the first good signature still has to
    // work through the failing ones.
    signatures.append(valid);

    Fixture fixture;
    fixture.body = manifestEnvelope(payload, signatures);
    fixture.trustedKeys = QByteArray::fromStdString(key->publicKeyXY()).toHex();
    return fixture;
}

void BM_ParseSignedManifest(benchmark::State& state) {
    const Fixture fixture = makeFixture(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const std::optional<UpdateManifest> manifest =
            AppUpdate::parseSignedManifest(fixture.body, fixture.trustedKeys, fixture.now);
        // A refusal ends the run, since the time of a rejected manifest would say nothing about
        // the accepting path.
        if (!manifest) {
            state.SkipWithError("the manifest was refused");
            break;
        }
        // Uses a value of the result, so the compiler cannot drop the parse as dead work.
        benchmark::DoNotOptimize(manifest->revision);
    }
    // Throughput counts the whole envelope, signatures included, and not only the payload inside
    // it.
    state.SetBytesProcessed(state.iterations() * fixture.body.size());
    state.counters["bodyBytes"] = static_cast<double>(fixture.body.size());
}

// The argument is the number of signature entries, so the gap between the results for 4 and 1 is
// the cost of the three failing ones.
BENCHMARK(BM_ParseSignedManifest)->Apply([](benchmark::internal::Benchmark* b) { benchSizes(b, {4, 1}); })
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
