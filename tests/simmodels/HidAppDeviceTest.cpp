// The application-mode device model: the transfer protocol's replies, image
// assembly and its CRC check, reply timing and the injected faults.
#include <gtest/gtest.h>

#include <cstring>

#include "HidAppDevice.h"

namespace {

using namespace std::chrono_literals;
using sim::FaultRule;
using sim::HidAppDevice;
using sim::ManualClock;
using Bytes = std::vector<uint8_t>;

// Replies are compared with this through Head, which takes their first six bytes. It fits status,
// boot and completion replies; a block's acknowledgement carries the block index in bytes 2 to 4,
// so it is checked field by field instead.
const Bytes kAckHead = {0xAC, 0xAC, 0x00, 0x00, 0x00, 0xBC};

// Payload byte k lands at r[k + 1], which is why the builders below write at offsets one higher
// than the payload position. The payload must not exceed 64 bytes, because the copy does not
// check.
Bytes Report(std::initializer_list<uint8_t> payload) {
    Bytes r(65, 0);   // report ID 0 + 64 bytes
    std::copy(payload.begin(), payload.end(), r.begin() + 1);
    return r;
}

Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// The same n and seed give the same bytes on each run, and another seed gives the wrong data some
// tests need. The unsigned arithmetic wraps at 32 bits, and each byte is the top eight bits of the
// new seed.
Bytes MakeImage(size_t n, uint32_t seed) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        v[i] = uint8_t(seed >> 24);
    }
    return v;
}

// The host side of the protocol against a device on a manual clock.
struct Host {
    // Shared with the device, so due times and the tests' idea of now come from one clock that
    // moves only when a test advances it.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    HidAppDevice dev;
    explicit Host(const char *profile = "fast") : dev(profile) { dev.SetClock(clock); }

    // Sends a report and returns the replies due by now + wait.
    std::vector<Bytes> Send(const Bytes &report, std::chrono::milliseconds wait = 0ms) {
        // The report goes in before the clock moves, so the reply's delay counts from the old
        // time. A reply due exactly at now + wait is returned; a later one stays queued and can
        // turn up in a later Send.
        dev.OnOutputReport(report);
        clock->Advance(wait);
        std::vector<Bytes> out;
        for (auto &r : dev.TakeDueInputs(clock->Now()))
            out.push_back(std::move(r.bytes));
        return out;
    }
    // Expects exactly one reply. EXPECT is used because ASSERT cannot return from a function with
    // a result; on a failure the caller gets the first reply, or an empty vector if there was
    // none.
    Bytes One(const Bytes &report, std::chrono::milliseconds wait = 0ms) {
        auto replies = Send(report, wait);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? Bytes{} : replies.front();
    }

    static Bytes Status() { return Report({0xFA, 0xFE}); }
    // The last letter completes the target name, so 'M' is recorded as "BOOTM". The report has the
    // same leading bytes as data block 0, and the device has to tell them apart by its state.
    static Bytes Boot(char last) { return Report({0xDA, 0, 0, 0, 'B', 'O', 'O', 'T', uint8_t(last)}); }
    // The length goes to r[5..8] and the CRC to r[9..12], both little-endian. A length of 120 is
    // sent as 78 00 00 00.
    static Bytes Header(uint32_t length, uint32_t crc) {
        Bytes r = Report({0xDA, 0, 0, 0});
        auto l = Le32(length), c = Le32(crc);
        std::copy(l.begin(), l.end(), r.begin() + 5);
        std::copy(c.begin(), c.end(), r.begin() + 9);
        return r;
    }
    // Four bytes go to the command and the 24-bit index, leaving 60 for data. For a 130-byte
    // image, index 2 starts at offset 120, copies 10 bytes and leaves the other 50 zero. An index
    // past the end gives an all-zero block.
    static Bytes Block(uint32_t index, const Bytes &image) {
        Bytes r = Report({0xDA, uint8_t(index), uint8_t(index >> 8), uint8_t(index >> 16)});
        for (size_t i = 0; i < 60 && index * 60 + i < image.size(); ++i)
            r[5 + i] = image[index * 60 + i];
        return r;
    }
    // The device records the last two bytes as one little-endian value, so code 0xD1 shows up in
    // Completions as 0xEAD1.
    static Bytes Completion(uint8_t code) { return Report({0xAF, 0xAF, code, 0xEA}); }
    // Rounds up: 130 bytes give 189 / 60 = 3 blocks, 180 bytes also give 3, and an empty image
    // gives 0.
    static uint32_t Blocks(const Bytes &image) { return uint32_t((image.size() + 59) / 60); }

    // Boot command and header; the replies must be acknowledgements.
    void Start(char target, const Bytes &image) {
        // The boot command has to come first: a header without one is accepted, but leaves an
        // error in the device's list and an image with no target.
        EXPECT_EQ(Head(One(Boot(target))), kAckHead);
        // The CRC covers whole 32-bit words. For 130 bytes that is 32 words, so the last 2 bytes
        // are sent but not checked.
        const Bytes reply = One(Header(uint32_t(image.size()), sim::ImageCrc32(image, image.size() / 4)));
        EXPECT_TRUE(reply.size() >= 2 && reply[0] == 0xAC && reply[1] == 0xAC);
    }
    // Every block, each acknowledged with its index; returns the last acknowledgement.
    Bytes SendBlocks(const Bytes &image) {
        Bytes ack;
        for (uint32_t i = 0; i < Blocks(image); ++i) {
            ack = One(Block(i, image));
            // The size test comes first so that a short reply is never indexed. The shift binds
            // tighter than the OR, so bytes 01 00 01 read as 0x010001.
            if (ack.size() < 5 || ack[0] != 0xAC || ack[1] != 0xAC || (ack[2] | ack[3] << 8 | ack[4] << 16) != int(i)) {
                ADD_FAILURE() << "block " << i << " not acknowledged";
                break;
            }
        }
        return ack;
    }
    // A reply shorter than six bytes gives a shorter head, which then compares unequal to kAckHead
    // instead of being read past its end.
    static Bytes Head(const Bytes &b) { return {b.begin(), b.begin() + std::min<size_t>(6, b.size())}; }
};

// ---------------------------------------------------------------- descriptor and checksum

TEST(HidDescriptor, VendorPageWith64ByteInputAndOutputReports) {
    const Bytes d = HidAppDevice().ReportDescriptor();
    ASSERT_GE(d.size(), 3u);
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 3), (Bytes{0x06, 0x00, 0xFF}));
    // Walk the short items: count 64 of 8 bits before an Input and an Output item, no report IDs.
    int reportSize = 0, reportCount = 0;
    bool input = false, output = false;
    for (size_t i = 0; i < d.size();) {
        const uint8_t prefix = d[i];
        // The low two bits of an item's prefix hold its data size, where the code 3 stands for
        // four bytes. Prefix 0x75 therefore has one data byte and 0x96 has two.
        const size_t n = (prefix & 3) == 3 ? 4 : (prefix & 3);
        // Must hold before the data bytes are read on the next line.
        ASSERT_LE(i + 1 + n, d.size());
        const int value = n == 0 ? 0 : n == 1 ? d[i + 1] : d[i + 1] | d[i + 2] << 8;
        // Masking off the size bits lets one case match an item at each data size: 0x75 and 0x76
        // both become 0x74.
        switch (prefix & 0xFC) {
        case 0x74: reportSize = value; break;
        case 0x94: reportCount = value; break;
        case 0x84: ADD_FAILURE() << "report ID item"; break;
        // Input and Output use the size and count in force when they appear, so an Input that
        // precedes them leaves the flag false.
        case 0x80: input = reportSize == 8 && reportCount == 64; break;
        case 0x90: output = reportSize == 8 && reportCount == 64; break;
        }
        i += 1 + n;
    }
    EXPECT_TRUE(input);
    EXPECT_TRUE(output);
}

// One top-level collection of a report descriptor as a host's parser sees it.
struct TopCollection {
    // -1 means that no such item came before the collection.
    int usagePage = -1, usage = -1;
    int inputBits = 0, outputBits = 0, featureBits = 0;   // per report
    bool reportId = false;
};

// Walks the short items, keeping the global state (usage page, report size and count)
// across collections as HID does; a Collection at depth 0 starts a top-level one with
// the usage that precedes it.
std::vector<TopCollection> TopCollections(const Bytes &d) {
    std::vector<TopCollection> out;
    // These live outside the loop, so a second collection inherits page, size and count unless it
    // sets its own. The usage is the exception and is cleared after each main item.
    int page = -1, usage = -1, size = 0, count = 0, depth = 0;
    for (size_t i = 0; i < d.size();) {
        const uint8_t prefix = d[i];
        const size_t n = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (i + 1 + n > d.size()) {
            ADD_FAILURE() << "item at " << i << " runs past the end";
            break;
        }
        // Two data bytes are combined low byte first, so 00 FF becomes 0xFF00. Of a four-byte item
        // only the lower two are used.
        const int value = n == 0 ? 0 : n == 1 ? d[i + 1] : d[i + 1] | d[i + 2] << 8;
        switch (prefix & 0xFC) {
        case 0x04: page = value; break;
        case 0x08: usage = value; break;
        case 0x74: size = value; break;
        case 0x94: count = value; break;
        case 0x84:
            if (!out.empty()) out.back().reportId = true;
            break;
        case 0xA0:
            // The depth is tested before it is raised, so a nested collection adds no entry and
            // its items count towards the enclosing top-level one. The fields not listed keep
            // their defaults.
            if (depth++ == 0) out.push_back({page, usage});
            break;
        case 0xC0: --depth; break;
        // Several items in one collection add up; 64 fields of 8 bits give 512. The check for an
        // empty list matters because back() needs an element.
        case 0x80: if (!out.empty()) out.back().inputBits += size * count; break;
        case 0x90: if (!out.empty()) out.back().outputBits += size * count; break;
        case 0xB0: if (!out.empty()) out.back().featureBits += size * count; break;
        }
        // Main items have both type bits clear, as in 0x80 or 0xA0, while 0x04 and 0x08 do not.
        // This runs after the switch, so a Collection still sees the usage set for it.
        if ((prefix & 0x0C) == 0)   // a main item: the local usage is used up
            usage = -1;
        i += 1 + n;
    }
    EXPECT_EQ(depth, 0) << "every collection is closed";
    return out;
}

TEST(HidDescriptor, OneOrTwoTopLevelCollectionsTheProtocolsFirst) {
    HidAppDevice dev;
    EXPECT_EQ(dev.Collections(), 1u);
    // Kept as the reference for both later comparisons: as the start of the two-collection
    // descriptor and as the whole one after going back to a single collection.
    const Bytes one = dev.ReportDescriptor();
    auto c = TopCollections(one);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].usagePage, 0xFF00);
    EXPECT_EQ(c[0].usage, 1);

    dev.SetCollections(2);
    const Bytes two = dev.ReportDescriptor();
    c = TopCollections(two);
    ASSERT_EQ(c.size(), 2u);
    // The first is the one-collection descriptor unchanged: the protocol's 64-byte
    // input and output reports.
    EXPECT_TRUE(std::equal(one.begin(), one.end(), two.begin()));
    EXPECT_EQ(c[0].usagePage, 0xFF00);
    EXPECT_EQ(c[0].inputBits, 64 * 8);
    EXPECT_EQ(c[0].outputBits, 64 * 8);
    EXPECT_EQ(c[0].featureBits, 0);
    // The second has a usage of its own and a report of its own that adds nothing to
    // input or output report 0.
    EXPECT_EQ(c[1].usagePage, 0xFF01);
    EXPECT_EQ(c[1].usage, 1);
    EXPECT_EQ(c[1].inputBits, 0);
    EXPECT_EQ(c[1].outputBits, 0);
    EXPECT_GT(c[1].featureBits, 0);
    EXPECT_FALSE(c[0].reportId || c[1].reportId) << "report 0 only";

    // A restart (a replug) keeps the count; only 1 and 2 are taken.
    dev.Restart();
    EXPECT_EQ(dev.Collections(), 2u);
    EXPECT_THROW(dev.SetCollections(0), std::invalid_argument);
    EXPECT_THROW(dev.SetCollections(3), std::invalid_argument);
    // The rejected calls above must leave the earlier count in place.
    EXPECT_EQ(dev.Collections(), 2u);
    dev.SetCollections(1);
    EXPECT_EQ(dev.ReportDescriptor(), one);
}

TEST(HidChecksum, KnownValuesAndWholeWordsOnly) {
    const Bytes digits = {'1', '2', '3', '4', '5', '6', '7', '8'};
    // The second argument counts 32-bit words, not bytes, so 2 covers all eight digits.
    EXPECT_EQ(sim::ImageCrc32(digits, 2), 0xFEFC54F9u);
    // With zero words none of the twelve bytes is read and the result is all ones.
    EXPECT_EQ(sim::ImageCrc32(Bytes(12, 0), 0), 0xFFFFFFFFu);
    Bytes tail = digits;
    tail.push_back('9');   // a trailing partial word is not covered
    EXPECT_EQ(sim::ImageCrc32(tail, tail.size() / 4), 0xFEFC54F9u);
    // Three words would need 12 bytes and only 8 are there, so the call throws instead of reading
    // on.
    EXPECT_THROW(sim::ImageCrc32(digits, 3), std::out_of_range);
}

// ---------------------------------------------------------------- protocol replies

TEST(HidProtocol, StatusReplyCarriesTheStatusValueInByte7) {
    Host h;
    h.dev.SetStatusValue(0x5A);
    const Bytes r = h.One(Host::Status());
    // Replies are 64 bytes with no report ID in front, so their offsets are one lower than those
    // in the 65-byte reports the host sends.
    ASSERT_EQ(r.size(), 64u);
    EXPECT_EQ(Host::Head(r), kAckHead);
    EXPECT_EQ(r[7], 0x5A);
    EXPECT_EQ(std::count(r.begin() + 8, r.end(), 0), 56);
}

TEST(HidProtocol, WholeTransferIsAcknowledgedAndTheImageKept) {
    Host h;
    const Bytes image = MakeImage(130, 1);   // 3 blocks: 60, 60, 10
    EXPECT_EQ(Host::Head(h.One(Host::Status())), kAckHead);
    h.Start('M', image);
    for (uint32_t i = 0; i < 3; ++i) {
        const Bytes ack = h.One(Host::Block(i, image));
        ASSERT_EQ(ack.size(), 64u);
        EXPECT_EQ(Bytes(ack.begin(), ack.begin() + 5), (Bytes{0xAC, 0xAC, uint8_t(i), 0, 0}));
        // Byte 6 is 3 on the acknowledgement of the block that completes the image and 0 on the
        // earlier ones.
        EXPECT_EQ(ack[6], i == 2 ? 3 : 0) << i;
    }
    EXPECT_TRUE(h.Send(Host::Completion(0xD1), 4ms).empty());   // comes after the 5 ms completion delay
    h.clock->Advance(1ms);
    const auto done = h.dev.TakeDueInputs(h.clock->Now());
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(Host::Head(done[0].bytes), kAckHead);

    ASSERT_EQ(h.dev.ReceivedImages().size(), 1u);
    // The last block arrived with 50 bytes of zero padding, so equality also shows that the image
    // is cut to the length given in the header.
    EXPECT_EQ(h.dev.ReceivedImages()[0], image);
    const auto rec = h.dev.ReceivedImageRecords()[0];
    EXPECT_EQ(rec.target, "BOOTM");
    EXPECT_TRUE(rec.Good());
    EXPECT_EQ(h.dev.Completions(), std::vector<uint16_t>{0xEAD1});
}

TEST(HidProtocol, TwoImagesOfTheRealSizesAreKeptInOrderWithTheirTargets) {
    Host h;
    const Bytes first = MakeImage(212960, 7), second = MakeImage(413616, 8);
    // The tuples hold pointers so that the large images are not copied. The casts to uint8_t give
    // both tuples the same type, which the braced list needs.
    for (const auto &[target, image, code] : {std::tuple{'M', &first, uint8_t(0xD1)}, std::tuple{'W', &second, uint8_t(0xD0)}}) {
        h.One(Host::Status());
        h.Start(target, *image);
        const Bytes last = h.SendBlocks(*image);
        ASSERT_FALSE(last.empty());
        EXPECT_EQ(last[6], 3);
        // 10 ms is longer than the default completion delay of 5 ms, so the reply is due within
        // this call.
        h.One(Host::Completion(code), 10ms);
    }
    EXPECT_EQ(Host::Blocks(first), 3550u);
    EXPECT_EQ(Host::Blocks(second), 6894u);
    const auto recs = h.dev.ReceivedImageRecords();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].bytes, first);
    EXPECT_EQ(recs[1].bytes, second);
    EXPECT_EQ(recs[0].target, "BOOTM");
    EXPECT_EQ(recs[1].target, "BOOTW");
    EXPECT_TRUE(recs[0].Good() && recs[1].Good());
    EXPECT_EQ(h.dev.Completions(), (std::vector<uint16_t>{0xEAD1, 0xEAD0}));
    EXPECT_EQ(h.dev.LastError(), "");
}

TEST(HidProtocol, BlockIndexUsesAllThreeBytesLittleEndian) {
    Host h;
    // 0x010002 is 65538 blocks, the smallest number whose last index, 0x010001, has a nonzero
    // third byte and a nonzero first byte.
    const Bytes image = MakeImage(0x010002 * 60, 3);   // blocks up to index 0x010001
    h.Start('M', image);
    // Sent straight to the device, so the acknowledgements pile up. They are drained after the
    // loop; otherwise One would see thousands of replies for the last block.
    for (uint32_t i = 0; i < 0x010001; ++i)
        h.dev.OnOutputReport(Host::Block(i, image));
    (void)h.dev.TakeDueInputs(h.clock->Now());
    const Bytes ack = h.One(Host::Block(0x010001, image));
    EXPECT_EQ(Bytes(ack.begin(), ack.begin() + 7), (Bytes{0xAC, 0xAC, 0x01, 0x00, 0x01, 0x00, 0x03}));
    ASSERT_EQ(h.dev.ReceivedImages().size(), 1u);
    EXPECT_EQ(h.dev.ReceivedImages()[0], image);
}

TEST(HidProtocol, CrcMismatchIsNoticedAndTheImageStillKept) {
    Host h;
    const Bytes image = MakeImage(121, 2);
    h.One(Host::Boot('M'));
    // Start would send the right CRC, so the header is built by hand with one bit flipped. 121
    // bytes hold 30 whole words.
    h.One(Host::Header(121, sim::ImageCrc32(image, 30) ^ 1));
    h.SendBlocks(image);
    ASSERT_EQ(h.dev.ReceivedImages().size(), 1u);
    EXPECT_EQ(h.dev.ReceivedImages()[0], image);
    EXPECT_FALSE(h.dev.ReceivedImageRecords()[0].Good());
    EXPECT_NE(h.dev.LastError().find("CRC"), std::string::npos);
}

TEST(HidProtocol, RepeatedBlocksOverwriteAndAResentLastBlockKeepsOneImage) {
    Host h;
    const Bytes image = MakeImage(180, 4);   // 3 full blocks
    h.Start('W', image);
    h.One(Host::Block(0, image));
    h.One(Host::Block(1, MakeImage(180, 99)));   // wrong bytes first
    h.One(Host::Block(1, image));                // then again, right
    EXPECT_EQ(h.One(Host::Block(2, image))[6], 3);
    // The image is already complete here. The device must give the same answer again without
    // storing a second image or noting an error.
    EXPECT_EQ(h.One(Host::Block(2, image))[6], 3);   // its acknowledgement was lost: sent again
    ASSERT_EQ(h.dev.ReceivedImages().size(), 1u);
    EXPECT_EQ(h.dev.ReceivedImages()[0], image);
    EXPECT_TRUE(h.dev.ReceivedImageRecords()[0].Good());
    EXPECT_EQ(h.dev.LastError(), "");
}

TEST(HidProtocol, ABlockThatLooksLikeABootCommandIsABlock) {
    Host h;
    Bytes image = MakeImage(120, 5);
    // Block 0 now has the same first nine payload bytes as the 'W' boot command. The change is
    // made before Start so that the CRC covers it.
    std::memcpy(image.data(), "BOOTW", 5);
    h.Start('M', image);
    const Bytes ack = h.One(Host::Block(0, image));
    EXPECT_EQ(ack[6], 0);
    EXPECT_EQ(Bytes(ack.begin(), ack.begin() + 5), (Bytes{0xAC, 0xAC, 0, 0, 0}));
    h.One(Host::Block(1, image));
    ASSERT_EQ(h.dev.ReceivedImageRecords().size(), 1u);
    EXPECT_EQ(h.dev.ReceivedImageRecords()[0].target, "BOOTM");
    EXPECT_EQ(h.dev.ReceivedImages()[0], image);
}

TEST(HidProtocol, IrregularSequencesAreRecordedAsErrors) {
    {
        Host h;   // a block never sent: the image is kept with its hole
        const Bytes image = MakeImage(180, 6);
        h.Start('M', image);
        h.One(Host::Block(0, image));
        // Block 1 was skipped, yet the block with the last index still finishes the image.
        h.One(Host::Block(2, image));
        ASSERT_EQ(h.dev.ReceivedImageRecords().size(), 1u);
        EXPECT_EQ(h.dev.ReceivedImageRecords()[0].missingBlocks, 1u);
        const auto errors = h.dev.Errors();
        // Searches the whole list because the hole may lead to more than one error, and this one
        // need not be the last.
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                                [](const std::string &e) { return e.find("1 missing block") != std::string::npos; }));
    }
    {
        Host h;   // a status query in the middle abandons the image
        const Bytes image = MakeImage(180, 6);
        h.Start('M', image);
        h.One(Host::Block(0, image));
        EXPECT_EQ(Host::Head(h.One(Host::Status())), kAckHead);
        EXPECT_TRUE(h.dev.ReceivedImages().empty());
        EXPECT_NE(h.dev.LastError().find("abandoned"), std::string::npos);
    }
    {
        Host h;   // a header without a boot command is taken but noted
        // 60 bytes fit in one block, so block 0 is also the last and completes the image.
        const Bytes image = MakeImage(60, 6);
        EXPECT_EQ(h.One(Host::Header(60, sim::ImageCrc32(image, 15)))[0], 0xAC);
        EXPECT_NE(h.dev.LastError().find("boot"), std::string::npos);
        h.One(Host::Block(0, image));
        EXPECT_EQ(h.dev.ReceivedImageRecords().at(0).target, "");
    }
    {
        Host h;   // unknown, oversized and wrongly sized reports get no reply
        EXPECT_TRUE(h.Send(Report({0x11, 0x22})).empty());
        EXPECT_TRUE(h.Send(Bytes(10, 0)).empty());
        h.One(Host::Boot('M'));
        EXPECT_TRUE(h.Send(Host::Header(HidAppDevice::kMaxImageSize + 1, 0)).empty());
        EXPECT_TRUE(h.Send(Host::Block(5, {})).empty());   // no image under way
        // One error for each of the four unanswered reports: unknown command, wrong size,
        // oversized length and stray block. The boot command before the header keeps a fifth from
        // being added.
        EXPECT_EQ(h.dev.Errors().size(), 4u);
    }
}

TEST(HidProtocol, A64ByteReportWithoutTheIdIsTakenToo) {
    Host h;
    const Bytes r = Host::Status();
    EXPECT_EQ(Host::Head(h.One(Bytes(r.begin() + 1, r.end()))), kAckHead);
}

TEST(HidProtocol, RestartDropsQueuedRepliesAndTheImageUnderWay) {
    Host h;
    const Bytes image = MakeImage(120, 1);
    h.Start('M', image);
    // Not sent through One, which would take the acknowledgement out of the queue that Restart is
    // to empty.
    h.dev.OnOutputReport(Host::Block(0, image));
    EXPECT_EQ(h.dev.PendingInputs(), 1u);
    h.dev.Restart();
    EXPECT_EQ(h.dev.PendingInputs(), 0u);
    EXPECT_TRUE(h.Send(Host::Block(1, image)).empty());   // no image under way any more
    EXPECT_TRUE(h.dev.ReceivedImages().empty());
}

TEST(HidProtocol, KindsOfFollowsTheDevicesState) {
    HidAppDevice dev;
    const Bytes image = MakeImage(120, 1);
    // KindsOf only classifies a report and does not process it, so a header is recognised here
    // although no boot command was ever sent.
    EXPECT_EQ(dev.KindsOf(Host::Status()), std::vector<std::string>{"status"});
    EXPECT_EQ(dev.KindsOf(Host::Boot('M')), std::vector<std::string>{"boot"});
    EXPECT_EQ(dev.KindsOf(Host::Header(120, 0)), std::vector<std::string>{"header"});
    EXPECT_EQ(dev.KindsOf(Host::Completion(0xD1)), std::vector<std::string>{"completion"});
    // A block is recognised as one while an image is under way, so the boot command and header are
    // really delivered first. With 120 bytes, index 1 is the last block and has both kinds.
    dev.OnOutputReport(Host::Boot('M'));
    dev.OnOutputReport(Host::Header(120, 0));
    EXPECT_EQ(dev.KindsOf(Host::Block(0, image)), std::vector<std::string>{"block"});
    EXPECT_EQ(dev.KindsOf(Host::Block(1, image)), (std::vector<std::string>{"block", "last-block"}));
    EXPECT_TRUE(dev.KindsOf(Report({0x01})).empty());
}

// ---------------------------------------------------------------- timing

TEST(HidTiming, FastAnswersAtOnceAndFullSpeedTwoFramesLater) {
    {
        Host h("fast");
        const auto t0 = h.clock->Now();
        h.dev.OnOutputReport(Host::Status());
        ASSERT_TRUE(h.dev.NextDue().has_value());
        EXPECT_EQ(*h.dev.NextDue(), t0);
    }
    {
        Host h("full-speed");
        const Bytes image = MakeImage(120, 1);
        // Start cannot be used with this profile: it waits 0 ms for each reply, and these take 2
        // ms.
        h.dev.OnOutputReport(Host::Boot('M'));
        h.dev.OnOutputReport(Host::Header(120, sim::ImageCrc32(image, 30)));
        // Lets the boot and header replies come due and be removed, so that NextDue below refers
        // to the block's acknowledgement.
        h.clock->Advance(10ms);
        (void)h.dev.TakeDueInputs(h.clock->Now());
        const auto t0 = h.clock->Now();
        h.dev.OnOutputReport(Host::Block(0, image));
        EXPECT_EQ(*h.dev.NextDue(), t0 + 2ms);   // reaches the device next frame, ack one frame later
        EXPECT_TRUE(h.dev.TakeDueInputs(t0 + 1999us).empty());
        EXPECT_EQ(h.dev.TakeDueInputs(t0 + 2ms).size(), 1u);
        EXPECT_FALSE(h.dev.NextDue().has_value());
    }
    EXPECT_THROW(HidAppDevice("slow"), std::invalid_argument);
}

TEST(HidTiming, CompletionComesAfterTheConfiguredDelay) {
    for (const char *profile : {"fast", "full-speed"}) {
        Host h(profile);
        h.dev.SetCompletionDelayMs(700);
        const auto t0 = h.clock->Now();
        h.dev.OnOutputReport(Host::Completion(0xD0));
        // The profile's own latency is added to the configured delay: 700 ms for fast and 702 ms
        // for full-speed.
        const auto latency = std::string(profile) == "fast" ? 0ms : 2ms;
        EXPECT_EQ(*h.dev.NextDue(), t0 + 700ms + latency) << profile;
    }
}

// ---------------------------------------------------------------- faults

TEST(HidFaults, NoReplyDropsAcknowledgementsButTheBlocksStillArrive) {
    Host h;
    const Bytes image = MakeImage(240, 3);   // 4 blocks
    h.Start('M', image);
    // Lets block 0 through, then drops the replies to blocks 1 and 2. Block 3 matches as well, but
    // the count of 2 is used up.
    h.dev.AddFault(FaultRule{"no-reply", "block", 1, 2, 0});
    EXPECT_EQ(h.Send(Host::Block(0, image)).size(), 1u);
    EXPECT_TRUE(h.Send(Host::Block(1, image)).empty());
    EXPECT_TRUE(h.Send(Host::Block(2, image)).empty());
    EXPECT_EQ(h.Send(Host::Block(3, image)).size(), 1u);
    EXPECT_EQ(h.dev.ReceivedImages().at(0), image);
}

TEST(HidFaults, ShortWrongAndDelayedReplies) {
    Host h;
    // The last field is the length of the shortened reply. The rule fires once, so it no longer
    // affects the status query that follows.
    h.dev.AddFault(FaultRule{"short-reply", "status", 0, 1, 5});
    EXPECT_EQ(h.One(Host::Status()).size(), 5u);

    h.dev.AddFault(FaultRule{"wrong-bytes", "status", 0, 1, 0});
    const Bytes wrong = h.One(Host::Status());
    for (size_t i = 0; i < 6; ++i)
        EXPECT_NE(wrong[i], kAckHead[i]) << i;

    // Here the last field is the delay in milliseconds: nothing at 149 ms, the reply at 150 ms.
    h.dev.AddFault(FaultRule{"delay", "boot", 0, 1, 150});
    EXPECT_TRUE(h.Send(Host::Boot('M'), 149ms).empty());
    h.clock->Advance(1ms);
    EXPECT_EQ(h.dev.TakeDueInputs(h.clock->Now()).size(), 1u);
    EXPECT_EQ(Host::Head(h.One(Host::Status())), kAckHead);   // rules used up
}

TEST(HidFaults, StaleIndexRepliesWithThePreviousBlocksAcknowledgement) {
    Host h;
    const Bytes image = MakeImage(240, 3);
    h.Start('M', image);
    // Both rules see the block requests. The first passes block 0 and fires on block 1, the second
    // passes two and fires on block 2. With a last field of 0 the stale reply comes alone.
    h.dev.AddFault(FaultRule{"stale-index", "block", 1, 1, 0});
    h.dev.AddFault(FaultRule{"stale-index", "block", 2, 1, 1});   // then the right one follows
    h.One(Host::Block(0, image));
    EXPECT_EQ(h.One(Host::Block(1, image))[2], 0);
    const auto both = h.Send(Host::Block(2, image), 1ms);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0][2], 1);
    EXPECT_EQ(both[1][2], 2);
}

TEST(HidFaults, LastByte6ChangesOnlyTheLastAcknowledgement) {
    Host h;
    const Bytes image = MakeImage(150, 3);
    h.Start('M', image);
    // Matches every kind with no requests to let through, yet blocks 0 and 1 are untouched and do
    // not use it up, since it applies to the final acknowledgement. The 7 replaces the usual 3.
    h.dev.AddFault(FaultRule{"last-byte6", "", 0, 1, 7});
    EXPECT_EQ(h.One(Host::Block(0, image))[6], 0);
    EXPECT_EQ(h.One(Host::Block(1, image))[6], 0);
    const Bytes last = h.One(Host::Block(2, image));
    EXPECT_EQ(last[6], 7);
    EXPECT_EQ(Bytes(last.begin(), last.begin() + 5), (Bytes{0xAC, 0xAC, 2, 0, 0}));
}

TEST(HidFaults, CompletionWrongAndShort) {
    Host h;
    h.dev.SetCompletionDelayMs(0);
    // The two rules take turns: the first completion gets wrong bytes, the second is let through
    // by the first rule's count and cut to 3 bytes, and the third is normal.
    h.dev.AddFault(FaultRule{"completion-wrong", "", 0, 1, 0});
    h.dev.AddFault(FaultRule{"completion-short", "", 1, 1, 3});
    EXPECT_TRUE(h.One(Host::Status()).size() == 64);   // not a completion: untouched
    const Bytes wrong = h.One(Host::Completion(0xD1));
    ASSERT_EQ(wrong.size(), 64u);
    EXPECT_NE(Host::Head(wrong), kAckHead);
    EXPECT_EQ(h.One(Host::Completion(0xD1)).size(), 3u);
    EXPECT_EQ(Host::Head(h.One(Host::Completion(0xD1))), kAckHead);
}

TEST(HidFaults, AlwaysAndClear) {
    Host h;
    // A count of -1 never runs out and the empty match takes each kind, so replies return only
    // after ClearFaults.
    h.dev.AddFault(FaultRule{"no-reply", "", 0, -1, 0});
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(h.Send(Host::Status()).empty());
    h.dev.ClearFaults();
    EXPECT_EQ(h.Send(Host::Status()).size(), 1u);
    EXPECT_FALSE(HidAppDevice::HandlesFault("unplug"));
    EXPECT_TRUE(HidAppDevice::HandlesFault("last-byte6"));
}

}  // namespace
