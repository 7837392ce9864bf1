// Management commands through the host transport's in-process port (support/MgmtFixture.h:
// the host application manager's "tMgmt" serving them on a small box), as the host sends them.
// Every command is answered, an answer never claims more than its block, and a failure carries no
// data. Commands that would end the process or switch slot power are turned into harmless ones
// (mgmttest::keepTheProcess), as in the seeded mutation test.
//
// Input: commands of a CDB length (1 byte, at most 16), the CDB, a payload length (2 bytes, at most
// 4 KiB) and the payload.
#include <ctime>

#include "FuzzInput.h"
#include "platform/Clock.h"
#include "support/MgmtFixture.h"

namespace {

class MgmtHarness : public mgmttest::MgmtTest {
  public:
    void TestBody() override {}

    void Start() {
        kovtest::claimTempRoot();
        SetUp();
        if (testing::Test::HasFailure()) {
            std::fprintf(stderr, "the management fixture did not come up\n");
            std::abort();
        }
    }

    void Play(kovfuzz::Input& in) {
        for (int n = 0; n < 16 && !in.Empty(); ++n) {
            std::vector<uint8_t> cdb = in.Bytes(1 + in.U8() % 16);
            std::vector<uint8_t> payload = in.Bytes(in.Le(2) % 4097);
            mgmttest::keepTheProcess(cdb);
            TransportAnswer const answer = transportExecute(management(cdb, payload), hostpath::kWait);
            FUZZ_CHECK(answer.outcome == TransportAnswer::Answered);
            uint32_t const residual = answer.response.residual;
            bool const success = answer.response.statusCode == mgmttest::code(StatusCode::Success);
            FUZZ_CHECK(residual <= 512);
            FUZZ_CHECK(answer.response.status == (success ? 0 : -1));
            if (!success) {
                FUZZ_CHECK(residual == 0);
            }
        }
        timespec const now{std::time(nullptr), 0};  // SET SYSTEM_INFO moves the array's clock
        os::clock_settime(CLOCK_REALTIME, &now);
    }
};

MgmtHarness* harness = nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (harness == nullptr) {
        harness = new MgmtHarness;
        harness->Start();
    }
    kovfuzz::Input in(data, size);
    harness->Play(in);
    return 0;
}
