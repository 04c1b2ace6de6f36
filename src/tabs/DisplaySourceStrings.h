#pragma once

// The byte form of a request's or result's text where it goes to the layout
// view or to byte-string interfaces.

#include <QByteArray>
#include <QString>

#include <string>

inline std::string qstringToUtf8String(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}
