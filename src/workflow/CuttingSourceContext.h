#pragma once

// What the panel's source supplier reports about the open source page. The
// cutting dialog keeps the report taken when the supplier was installed and
// compares a fresh one with it before it builds any task.

#include <QString>

#include <string>

struct CuttingSourceContext {
    std::string cellName;  // UTF-8, the top cell of the page's display document
    QString pageIdentity;  // the page and its edit generation; filled by the panel
    QString message;       // empty when a persistent cut may start, else why not
};

// The text for a status code of the persistence preflight: empty for 0, a
// fixed sentence for 1 to 6, 8 and 9, the generic refusal for anything else.
QString cuttingPreflightMessage(int code);

class DisplayDocument;

// The supplier's report for a document: its top cell, no page identity (the
// panel adds it) and the preflight text of the persistence check.
// gdsDoseScale: the source is a GDS import, which allows the wider doses.
CuttingSourceContext makeCuttingSourceContext(const DisplayDocument& document, bool gdsDoseScale);
