// ServicePass: the erase-program-verify pass, its order and its codes.
#include "ServicePass.h"

#include "Logger.h"
#include "Platform.h"
#include "ResultCodes.h"

#include <chrono>
#include <string>

namespace {

constexpr unsigned kPresencePollMs = 100;

// An operation's result with its meaning.
struct Result {
    DfuOperation Operation;
    int Value;
    std::string Meaning;
};

Result Described(DfuOperation operation, int value)
{
    return {operation, value, DfuResultMeaning(operation, value)};
}

// The erase's own results and libusb's share values: its outcome says which it is.
Result Described(DfuOperation operation, const EraseOutcome &outcome)
{
    return {operation, outcome.Result, outcome.Meaning()};
}

double MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

class Pass {
public:
    explicit Pass(const ServicePassHooks &hooks) : hooks_(hooks) {}

    // Runs one operation of the engine and reports its result. What was logged before it
    // is no cause of its failure.
    template <typename Call>
    Result Run(DfuOperation operation, Call &&call) const
    {
        TakeLoggedFailure();
        const auto start = std::chrono::steady_clock::now();
        Result result = Described(operation, call());
        Report(result, MsSince(start));
        return result;
    }

    void Report(const Result &result, double ms) const
    {
        if (hooks_.Report)
            hooks_.Report(result.Operation, result.Value, result.Meaning, ms);
    }

    // Ends the pass with `code` after `result`: one line with the step, its result and
    // both meanings. It is the code's cause unless the step logged its own failure,
    // which says more (the request, the device's status).
    static int Fail(int code, const Result &result, const std::string &what = "")
    {
        const std::string line = "service pass: " + std::string(DfuOperationName(result.Operation)) + what + ": " +
                                 std::to_string(result.Value) + " (" + result.Meaning + "); ends with " +
                                 FormatResultCode(code) + " (" + std::string(ResultCodeMeaning(code)) + ")";
        if (FailureLogged())
            LogWrite(line);
        else
            LogFailure(line);
        return code;
    }

    bool GivenUpBefore(const char *step) const { return hooks_.GivenUpBefore && hooks_.GivenUpBefore(step); }

    void Progress(int percent) const
    {
        if (hooks_.Progress)
            hooks_.Progress(percent);
    }

    bool WaitOver() const { return !hooks_.WaitOver || hooks_.WaitOver(); }

private:
    const ServicePassHooks &hooks_;
};

}  // namespace

int RunServicePass(const ServicePassImage &image, const ServicePassHooks &hooks)
{
    const Pass pass(hooks);
    TakeLoggedFailure();  // what was logged before the pass is no cause of its code

    // The wait has no count of its own: the caller's hook bounds it.
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        const Result found = Described(DfuOperation::FindDfuDevice, FindDfuDevice());
        if (found.Value != kProbeNoBootLoader) {
            pass.Report(found, MsSince(start));
            break;
        }
        platform::Sleep(kPresencePollMs);
        if (pass.WaitOver())
            return Pass::Fail(kCodeDeviceNotFound, found, ", the wait for the boot loader over");
    }

    // Only a marker that was read and found absent lets the record be copied again: a
    // marker that could not be read may sit over a secured record whose source the new
    // firmware has already overwritten, and copying it afresh would lose it for good.
    const Result marker = pass.Run(DfuOperation::CheckMemsMarker, CheckMemsMarker);
    if (marker.Value == kMarkerAbsent) {
        const Result saved = pass.Run(DfuOperation::SaveMemsRecord, SaveMemsRecord);
        if (saved.Value < kSaveDone)
            return Pass::Fail(kCodeMemsRecord, saved);
    } else if (marker.Value != kMarkerPresent) {
        return Pass::Fail(kCodeMemsRecord, marker);
    }

    const bool fromText = !image.Text.empty();
    const Result loaded = pass.Run(DfuOperation::LoadHexImage, [&] {
        return fromText ? LoadHexText(image.Text) : LoadHexImage(image.ResourceName);
    });
    if (loaded.Value <= 0)
        return Pass::Fail(kCodeBootLoaderImage, loaded,
                          fromText ? std::string(" of the file") : " of \"" + image.ResourceName + "\"");

    if (pass.GivenUpBefore("the erase"))
        return kServicePassGivenUp;
    const Result erased = pass.Run(DfuOperation::EraseSectors, [] { return EraseSectorsOutcome(0, 1); });
    if (erased.Value < 0)
        return Pass::Fail(kCodeErase, erased);
    pass.Progress(5);

    if (pass.GivenUpBefore("programming"))
        return kServicePassGivenUp;
    const Result programmed = pass.Run(DfuOperation::ProgramImage, ProgramImage);
    if (programmed.Value < 0)
        return Pass::Fail(kCodeProgram, programmed);
    pass.Progress(10);

    if (pass.GivenUpBefore("leaving DFU mode"))
        return kServicePassGivenUp;
    const Result left = pass.Run(DfuOperation::LeaveDfu, LeaveDfu);
    if (left.Value < kLeaveDone)
        return Pass::Fail(kCodeLeave, left);
    return 0;
}
