// The human-readable forms of the main manager's detailed report (a text summary of the tree and
// an XML rendering of the whole Json value), and the group-set counts the managers put into it.
//
// Thread: the main thread calls these (the main manager's tick and its report action); they keep
// no state.
#pragma once

#include <stdint.h>

#include <json/value.h>

#include <string>

#include "runtime/msg_recipient.h"

// The text summary: the database line, the tree's state, per source manager its state and one
// row per shard syncer (liveness mark, node, name, state), then every shard syncer error. A
// shard syncer is marked " Y" when its "LastHeartbeat" is at most one second before `nowSecs`.
// Members of the wrong type read as the empty text; nothing in the report can end the process.
std::string DetailReportText(const Json::Value& report, int64_t nowSecs);
// Writes DetailReportText for the current time into the report file `path` (writeReportFile: a
// regular file only, never through a link). False when the file was not written; the caller
// reports nothing.
bool DetailReportToText(const Json::Value& report, const std::string& path);

// What the main manager writes before the XML report (an XML declaration and the style sheet's
// processing instruction, no newline at the end) and the name of its root element.
extern const char kDetailReportXmlHeader[];
extern const char kDetailReportXmlRoot[];

// The XML form of a Json value: array elements as <item>s, object members as elements named after
// them in byte order of the names, texts escaped (& < > " '), other values as their JSON text.
std::string DetailReportXml(const Json::Value& value);
// Writes `header`, then the XML form of `report` inside the element `root`, into the report file
// `path` (no newline at the end). False when the file was not written.
bool WriteDetailReportXml(const Json::Value& report, const std::string& path, const std::string& header,
                          const std::string& root);

// Appends {"name": name, "count": the number of members} to `array` when `set` has members.
void AppendNameCount(const RecipientSet& set, const std::string& name, Json::Value& array);
