#pragma once

// The index rows a GDS publication is about to make, written into its task
// folder before the first staged file takes a final name. A publication
// killed between that rename and its index commit leaves a final name that
// holds the new database while the index still describes the old one (or,
// for a first import, lists it as a plain database); the leftover sweep
// brings the index in step from this record before it removes the folder.
//
// Each target is recorded with the identity (device, inode) of its staged
// file: rename(2) keeps it, so a final name that shows it holds the new
// database, and any other file there (the old one, given back) means the row
// of that target is left as the scan finds it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "GDS/GdsStagedOutput.h"

struct PublicationRecordTarget {
    std::string databaseName;
    std::string tableBaseName;
    std::string topCellName;
    std::string finalPath;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

struct PublicationRecord {
    std::string sourcePath;  // what published rows carry as their source
    std::vector<PublicationRecordTarget> targets;
};

// "index-rows" in the task folder.
std::filesystem::path publicationRecordPath(const std::filesystem::path& taskFolder);

// Records every output with the identity of its staged file, durably (the
// file's data and the folder's entry reach the disk). False with error text
// when a staged file cannot be looked at or the record cannot be written.
bool writePublicationRecord(const std::filesystem::path& taskFolder, const std::string& sourcePath,
                            const std::vector<GdsStagedOutput>& outputs, std::string& error);

// False when the file is missing, unreadable or not a whole record.
bool readPublicationRecord(const std::filesystem::path& file, PublicationRecord& record);

// Brings the index in step with a killed publication's record: when any
// target's final name holds its staged file, one index transaction on a store
// of its own rescans the folder and marks those targets' rows as published.
// True when the index is in step (nothing to do counts); false with error
// text when the record is damaged or the index could not be written, and
// then the record must stay for the next try.
bool settlePublicationRecord(const std::filesystem::path& taskFolder, std::string& error);
