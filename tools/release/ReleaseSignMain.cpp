// tarvelo-release-sign: signs one release into a release folder.
//
//   tarvelo-release-sign --key KEY.pem --root DIR --base https://HOST:PORT
//       --version X.Y.Z --revision N --expires 2030-01-01T00:00:00Z
//       --installer FILE [--notes TEXT]
//
// The private key is read from the PEM file named on the command line and is
// never written anywhere. The key's public half is printed, so that it can be
// set as TV_UPDATE_TRUSTED_KEYS of the build that is to trust it.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <cstdio>

#include "ReleaseSigning.h"

// Runs in a fixed order: parse the options, load the key, fill a ReleaseRequest, let
// publishRelease check and write it, then print what was written. The exit code is 2 when a
// required option is missing, 1 when reading the key or publishing fails, and 0 once the release
// is in place.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Signs a Tarvelo release into a release folder."));
    parser.addHelpOption();
    const QCommandLineOption keyOption(QStringLiteral("key"), QStringLiteral("PEM file of the P-256 private key."),
                                       QStringLiteral("KEY.pem"));
    const QCommandLineOption rootOption(QStringLiteral("root"), QStringLiteral("Release folder."),
                                        QStringLiteral("DIR"));
    const QCommandLineOption baseOption(QStringLiteral("base"), QStringLiteral("https://HOST:PORT of the server."),
                                        QStringLiteral("URL"));
    const QCommandLineOption versionOption(QStringLiteral("version"), QStringLiteral("Release version X.Y.Z."),
                                           QStringLiteral("X.Y.Z"));
    const QCommandLineOption revisionOption(QStringLiteral("revision"), QStringLiteral("Release sequence number."),
                                            QStringLiteral("N"));
    const QCommandLineOption expiresOption(QStringLiteral("expires"),
                                           QStringLiteral("Manifest expiry, YYYY-MM-DDTHH:MM:SSZ."),
                                           QStringLiteral("TIME"));
    const QCommandLineOption installerOption(QStringLiteral("installer"), QStringLiteral("Installer to publish."),
                                             QStringLiteral("FILE"));
    const QCommandLineOption notesOption(QStringLiteral("notes"), QStringLiteral("Release notes."),
                                         QStringLiteral("TEXT"));
    parser.addOptions({keyOption, rootOption, baseOption, versionOption, revisionOption, expiresOption,
                       installerOption, notesOption});
    // process() ends the program itself on --help and on an unknown option, so the code below sees
    // a command line that parsed.
    parser.process(app);

    QTextStream err(stderr);
    // --notes is left out because it is optional. This loop tests presence, not content: the
    // values themselves are judged later, by fromPem and publishRelease.
    for (const QCommandLineOption* required :
         {&keyOption, &rootOption, &baseOption, &versionOption, &revisionOption, &expiresOption, &installerOption}) {
        if (!parser.isSet(*required)) {
            err << "tarvelo-release-sign: --" << required->names().constFirst() << " is required\n";
            return 2;
        }
    }

    QFile keyFile(parser.value(keyOption));
    if (!keyFile.open(QIODevice::ReadOnly)) {
        err << "tarvelo-release-sign: cannot read " << keyFile.fileName() << ": " << keyFile.errorString() << "\n";
        return 1;
    }
    // Reads at most 65536 bytes, so naming a huge file by mistake does not load it whole. A failed
    // read gives an empty array, which goes on to fromPem like any other text.
    const QByteArray pem = keyFile.read(1 << 16);
    std::string keyError;
    const auto key = tv::os::P256PrivateKey::fromPem(std::string_view(pem.constData(), pem.size()), keyError);
    if (!key) {
        err << "tarvelo-release-sign: " << keyFile.fileName() << ": " << QString::fromStdString(keyError) << "\n";
        return 1;
    }

    ReleaseRequest request;
    request.root = parser.value(rootOption);
    request.base = parser.value(baseOption);
    request.version = parser.value(versionOption);
    // The flag tells a real number from text that does not parse. Text such as "12a" becomes 0,
    // which is below the lower bound of 1 in publishRelease, so it ends in the --revision range
    // error there.
    bool revisionOk = false;
    request.revision = parser.value(revisionOption).toLongLong(&revisionOk);
    if (!revisionOk) request.revision = 0;
    request.expiresUtc = parser.value(expiresOption);
    request.installerPath = parser.value(installerOption);
    // Notes stay unset unless the option was given: without --notes the payload has no notes
    // field, while --notes "" puts an empty one in it.
    if (parser.isSet(notesOption)) request.notes = parser.value(notesOption);

    QString error;
    QStringList written;
    if (!publishRelease(request, *key, error, written)) {
        err << "tarvelo-release-sign: " << error << "\n";
        return 1;
    }

    QTextStream out(stdout);
    const QByteArray publicKey = QByteArray::fromStdString(key->publicKeyXY());
    // The paths are relative to --root and come in the order of writing: installer, manifest,
    // index.
    for (const QString& file : written) out << "wrote " << file << "\n";
    out << "keyId " << manifestKeyId(publicKey) << "\n";
    out << "public key " << publicKey.toHex() << "\n";
    // toHex() yields lowercase digits, so the built-in list is lowercased before its
    // comma-separated entries are compared. A missing key gives a note on stderr and leaves the
    // exit code at 0, since the release is already written and may be meant for another build.
    if (!builtInTrustedKeys().toLower().split(',').contains(publicKey.toHex())) {
        err << "tarvelo-release-sign: note: this build does not trust the key; the updater that is to accept "
               "this release needs TV_UPDATE_TRUSTED_KEYS="
            << publicKey.toHex() << "\n";
    }
    return 0;
}
