// The engine's names for its results, the device's states and libusb's errors: what the
// log and tolvane-dfu print.
#include "Libusbfuncs.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace {

// Walks the whole result table once. An entry is identified by its operation and value together,
// so the same number may mean different things under two operations, while a name has to be unique
// across all of them.
TEST(ResultNames, OneMeaningForEachResultOfEachOperation)
{
    std::set<std::pair<DfuOperation, int>> seen;
    // Holds views, not copies, so the table's strings must stay alive while the loop compares
    // them.
    std::set<std::string_view> names;
    for (const DfuResultInfo &r : DfuResults()) {
        SCOPED_TRACE(std::string(r.Name));
        EXPECT_TRUE(seen.insert({r.Operation, r.Value}).second) << "two meanings for one result";
        EXPECT_TRUE(names.insert(r.Name).second) << "one name for two results";
        EXPECT_FALSE(r.Meaning.empty());
        // The lookup by operation and number has to give back the entry's own text, so the two
        // cannot drift apart.
        EXPECT_EQ(DfuResultMeaning(r.Operation, r.Value), r.Meaning);
    }
    // Every operation's success and no-boot-loader results are there.
    for (const auto &[op, value] : std::initializer_list<std::pair<DfuOperation, int>>{
             {DfuOperation::CheckDfuAccess, kAccessOk},      {DfuOperation::CheckMemsMarker, kMarkerAbsent},
             {DfuOperation::SaveMemsRecord, kSaveMismatch},  {DfuOperation::EraseSectors, kEraseDone},
             {DfuOperation::ProgramImage, kProgramFailed},   {DfuOperation::LeaveDfu, kLeaveAddressFailed},
             {DfuOperation::FindDfuDevice, kProbeNoBootLoader}, {DfuOperation::LoadHexImage, kHexShortRecord}})
        EXPECT_TRUE(seen.count({op, value})) << DfuOperationName(op) << " " << value;
}

// Results whose text is built from the number: the same positive value is an index for one
// operation, a byte count for another, and unexpected where the operation gives it no meaning.
TEST(ResultNames, ValuesNoTableHolds)
{
    EXPECT_EQ(DfuResultMeaning(DfuOperation::EraseSectors, LIBUSB_ERROR_PIPE), "an erase command failed: LIBUSB_ERROR_PIPE");
    EXPECT_EQ(DfuResultMeaning(DfuOperation::FindDfuDevice, 2), "boot loader found at index 2 of libusb's device list");
    EXPECT_EQ(DfuResultMeaning(DfuOperation::LoadHexImage, 6000), "image of 6000 bytes");
    EXPECT_EQ(DfuResultMeaning(DfuOperation::CheckMemsMarker, 5), "unexpected result");
    EXPECT_EQ(DfuResultMeaning(DfuOperation::ProgramImage, -10), "unexpected result");
}

TEST(ResultNames, StatesStatusesAndLibusbErrors)
{
    EXPECT_EQ(DfuStateName(kDfuStateIdle), "dfuIDLE");
    EXPECT_EQ(DfuStateName(kDfuStateDnloadSync), "dfuDNLOAD-SYNC");
    EXPECT_EQ(DfuStateName(kDfuStateDnBusy), "dfuDNBUSY");
    EXPECT_EQ(DfuStateName(9), "dfuUPLOAD-IDLE");
    EXPECT_EQ(DfuStateName(kDfuStateError), "dfuERROR");
    // One past dfuERROR, which is 10: a number without a name is still printed, so a log line
    // keeps the value.
    EXPECT_EQ(DfuStateName(11), "state 11");
    EXPECT_EQ(DfuStatusName(0), "OK");
    EXPECT_EQ(DfuStatusName(0x06), "errPROG");
    EXPECT_EQ(DfuStatusName(0x0F), "errSTALLEDPKT");
    // The fallback prints decimal, so 0x10 comes out as 16.
    EXPECT_EQ(DfuStatusName(0x10), "status 16");
    EXPECT_EQ(LibusbErrorName(LIBUSB_ERROR_TIMEOUT), "LIBUSB_ERROR_TIMEOUT");
    EXPECT_EQ(LibusbErrorName(LIBUSB_ERROR_NOT_FOUND), "LIBUSB_ERROR_NOT_FOUND");
    EXPECT_EQ(LibusbErrorName(LIBUSB_ERROR_OTHER), "LIBUSB_ERROR_OTHER");
    // The sign is kept in the fallback.
    EXPECT_EQ(LibusbErrorName(-42), "libusb error -42");
}

}  // namespace
