// Where each crumb stands, held by the partial file and kept by its state
// file: a set held vouches for no byte of its own senders, what it disputes
// waits for the part hash, and a restart verifies nothing that was not
// verified before, however many crumbs the set disputed, in either kind of
// partial file. The set here lies about every crumb of parts 0 to 3 (its
// hashes are those of the bytes inverted) and is right about part 4.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "PartialTestKit.h"
#include "transfer/partial/CrumbStandings.h"
#include "transfer/partial/PartialFile.h"
#include "transfer/partial/PartialFileLoader.h"

using namespace partialkit;

namespace {

constexpr uint32_t kLiedParts = 4;
constexpr uint64_t kSize = kLiedParts * kPartSize + 1'000'000;  // part 4: three crumbs

// The right bytes, the liar's (parts 0-3 inverted), and a meta with the
// right part hashes and the liar's crumb hashes.
struct LyingSet {
    LyingSet() : data(makeData(kSize, 33)), liar(data) {
        for (uint64_t i = 0; i < kLiedParts * kPartSize; ++i) liar[i] = static_cast<unsigned char>(~liar[i]);
        const FileMeta good = makeMeta("s.bin", data);
        const FileMeta lying = makeMeta("s.bin", liar);
        parts.assign(good.partHashes().begin(), good.partHashes().end());
        crumbs.assign(lying.crumbHashes().begin(), lying.crumbHashes().end());
    }
    FileMeta meta() const { return makeMetaFromHashes("s.bin", data.size(), parts, crumbs); }
    std::vector<unsigned char> data, liar;
    std::vector<Hash128> parts;
    std::vector<uint64_t> crumbs;
};

// A download whose writers stand to the set held as word says, and that
// counts the sets shown wrong.
class WordOwner : public TestOwner {
public:
    explicit WordOwner(SetWord w) : word(w) {}
    SetWord setWordOf(uint32_t) const override { return word; }
    void crumbHashesWrong(const std::vector<uint64_t>&, bool poisoned) override {
        ++(poisoned ? poisonedSets : disagreeingSets);
    }
    SetWord word;
    int poisonedSets = 0, disagreeingSets = 0;
};

// Every crumb of parts 0-3 but the last of each: 76 whole crumbs.
void writeAllButLastCrumbs(PartialFile& file, const std::vector<unsigned char>& bytes) {
    for (uint32_t p = 0; p < kLiedParts; ++p) {
        const uint64_t start = p * kPartSize;
        file.write(bytes.data() + start, start, start + kPartSize - kCrumbSize);
    }
}

uint32_t countStanding(const PartialFile& file, CrumbStanding s, uint32_t crumbs) {
    uint32_t n = 0;
    for (uint32_t c = 0; c < crumbs; ++c) n += file.crumbStanding(c) == s ? 1 : 0;
    return n;
}

}  // namespace

// 76 crumbs the set disputes (right bytes), or 76 it matches only on their
// own senders' word (the liar's bytes): none is verified, before or after a
// restart, and each keeps its standing; the part hash then judges.
TEST(CrumbStanding, ManyCrumbsTheSetDisputesOrOnlyItsSendersVouchForAreVerifiedNeitherBeforeNorAfterARestart) {
    const LyingSet set;
    const uint32_t judged = kLiedParts * (kCrumbsPerPart - 1);
    static_assert(kLiedParts * (kCrumbsPerPart - 1) > 64, "more crumbs than a short record could name");
    struct Case {
        const char* what;
        bool liarsBytes;
        SetWord word;
        CrumbStanding expected;
    };
    const Case cases[] = {
        {"right bytes the set disputes", false, SetWord::Others, CrumbStanding::Disputed},
        {"the liar's bytes matching its own set", true, SetWord::SomeSent, CrumbStanding::OwnSet},
    };
    for (const Kind kind : {Kind::Plain, Kind::Split}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kindName(kind)) + ": " + c.what);
            Sandbox box;
            WordOwner owner(c.word);
            PartialPtr file = created(kind, owner, set.meta());
            const auto& bytes = c.liarsBytes ? set.liar : set.data;
            writeAllButLastCrumbs(*file, bytes);
            EXPECT_EQ(countStanding(*file, c.expected, file->crumbCount()), judged);
            EXPECT_TRUE(owner.got.empty()) << "nothing verified on the set's word";
            ASSERT_TRUE(file->save());
            const std::string met = file->metPath();
            file.reset();

            // After the restart nobody knows who wrote what.
            WordOwner second(SetWord::Unknown);
            PartialPtr loaded(PartialFileLoader::load(met.c_str(), &second));
            ASSERT_TRUE(loaded);
            ASSERT_TRUE(loaded->meta().holdsCrumbHashes());
            loaded->checkAllParts();
            for (uint32_t crumb = 0; crumb < kLiedParts * kCrumbsPerPart; ++crumb)
                EXPECT_FALSE(loaded->crumbVerified(crumb)) << crumb;
            EXPECT_TRUE(second.got.empty());
            EXPECT_EQ(countStanding(*loaded, c.expected, loaded->crumbCount()), judged)
                << "every standing survives the restart";
            EXPECT_EQ(loaded->missingBytesInRange(0, kSize), kLiedParts * kCrumbSize + (kSize - kLiedParts * kPartSize))
                << "no byte lost";

            // Part 0 made whole with the same bytes: right bytes verify and
            // disprove the set; the liar's fail and prove it poisoned.
            loaded->write(bytes.data() + kPartSize - kCrumbSize, kPartSize - kCrumbSize, kPartSize);
            loaded->finishBackgroundHashing();
            EXPECT_EQ(loaded->partVerified(0), !c.liarsBytes);
            EXPECT_EQ(second.disagreeingSets, c.liarsBytes ? 0 : 1);
            EXPECT_EQ(second.poisonedSets, c.liarsBytes ? 1 : 0);
            EXPECT_FALSE(loaded->meta().holdsCrumbHashes());
            // The liar's own-word bytes elsewhere go with the set; right
            // bytes it disputed stay for their parts.
            EXPECT_EQ(loaded->missingBytesInRange(kPartSize, 2 * kPartSize),
                      c.liarsBytes ? kPartSize : kCrumbSize);
        }
    }
}

// A set shown wrong by a verified part takes back what only its own
// senders' word was with, and nothing else: bytes it matched for others
// stay (unverified) for their part hash.
TEST(CrumbStanding, ASetShownWrongTakesBackOnlyTheBytesItsOwnSendersWrote) {
    const LyingSet set;
    for (const Kind kind : {Kind::Plain, Kind::Split}) {
        SCOPED_TRACE(kindName(kind));
        Sandbox box;
        WordOwner owner(SetWord::SomeSent);
        // The set is right about part 4 (three crumbs): its crumbs there are
        // the liar's own word, or others' bytes it matched.
        PartialPtr file = created(kind, owner, set.meta());
        const uint64_t p4 = kLiedParts * kPartSize;
        file->write(set.data.data() + p4, p4, p4 + kCrumbSize);
        EXPECT_EQ(file->crumbStanding(kLiedParts * kCrumbsPerPart), CrumbStanding::OwnSet);
        owner.word = SetWord::Others;
        file->write(set.data.data() + p4 + kCrumbSize, p4 + kCrumbSize, p4 + 2 * kCrumbSize);
        EXPECT_EQ(file->crumbStanding(kLiedParts * kCrumbsPerPart + 1), CrumbStanding::Matched);
        EXPECT_TRUE(file->crumbVerified(kLiedParts * kCrumbsPerPart + 1));
        // Part 0, right bytes the set disputes, verifies and shows it wrong.
        file->write(set.data.data(), 0, kPartSize);
        file->finishBackgroundHashing();
        ASSERT_TRUE(file->partVerified(0));
        EXPECT_EQ(owner.disagreeingSets, 1);
        EXPECT_EQ(file->missingBytesInRange(p4, p4 + kCrumbSize), kCrumbSize) << "its senders' bytes go";
        EXPECT_EQ(file->missingBytesInRange(p4 + kCrumbSize, p4 + 2 * kCrumbSize), 0u) << "others' bytes stay";
        EXPECT_FALSE(file->crumbVerified(kLiedParts * kCrumbsPerPart + 1)) << "but no longer verified";
        EXPECT_EQ(file->crumbStanding(kLiedParts * kCrumbsPerPart + 1), CrumbStanding::Unchecked);
    }
}
