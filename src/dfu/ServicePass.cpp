// ServicePass: the erase-program-verify pass, its order and its codes.
#include "ServicePass.h"

#include "Logger.h"
#include "Platform.h"
#include "ResultCodes.h"

#include <chrono>
#include <functional>

namespace {

constexpr unsigned kPresencePollMs = 100;

class Pass {
public:
    explicit Pass(const ServicePassHooks &hooks) : hooks_(hooks) {}

    // Runs one operation of the engine: what was logged before it is no cause of its
    // failure; its result and meaning go to the Report hook. `meaning` gives the
    // meaning where the value alone leaves a doubt.
    template <typename Call>
    int Run(DfuOperation operation, Call &&call, const std::function<std::string()> &meaning = {})
    {
        TakeLoggedFailure();
        const auto start = std::chrono::steady_clock::now();
        const int result = call();
        Report(operation, result, meaning ? meaning() : DfuResultMeaning(operation, result), start);
        return result;
    }

    void Report(DfuOperation operation, int result, const std::string &meaning,
                std::chrono::steady_clock::time_point start)
    {
        meaning_ = meaning;
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (hooks_.Report)
            hooks_.Report(operation, result, meaning, ms);
    }

    // Ends the pass with `code` after `operation` gave `result` (the last one reported):
    // one line with the step and both meanings. It is the code's cause unless the step
    // logged its own failure, which says more (the request, the device's status).
    int Fail(int code, DfuOperation operation, int result, const std::string &what = "")
    {
        const std::string line = "service pass: " + std::string(DfuOperationName(operation)) + what + ": " +
                                 std::to_string(result) + " (" + meaning_ + "); ends with " +
                                 FormatResultCode(code) + " (" + std::string(ResultCodeMeaning(code)) + ")";
        if (FailureLogged())
            LogWrite(line);
        else
            LogFailure(line);
        return code;
    }

    // For a failure no operation reported.
    void Found(DfuOperation operation, int result) { meaning_ = DfuResultMeaning(operation, result); }

    bool GivenUpBefore(const char *step) const { return hooks_.GivenUpBefore && hooks_.GivenUpBefore(step); }

    void Progress(int percent) const
    {
        if (hooks_.Progress)
            hooks_.Progress(percent);
    }

    bool WaitOver() const { return !hooks_.WaitOver || hooks_.WaitOver(); }

private:
    const ServicePassHooks &hooks_;
    std::string meaning_;  // the meaning of the last result
};

}  // namespace

int RunServicePass(const ServicePassImage &image, const ServicePassHooks &hooks)
{
    Pass pass(hooks);
    TakeLoggedFailure();  // what was logged before the pass is no cause of its code

    // The wait has no count of its own: the caller's hook bounds it.
    int found = kProbeNoBootLoader;
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        if ((found = FindDfuDevice()) != kProbeNoBootLoader) {
            pass.Report(DfuOperation::FindDfuDevice, found, DfuResultMeaning(DfuOperation::FindDfuDevice, found), start);
            break;
        }
        platform::Sleep(kPresencePollMs);
        pass.Found(DfuOperation::FindDfuDevice, found);
        if (pass.WaitOver())
            return pass.Fail(kCodeDeviceNotFound, DfuOperation::FindDfuDevice, found,
                             ", the wait for the boot loader over");
    }

    // Only a marker that was read and found absent lets the record be copied again: a
    // marker that could not be read may sit over a secured record whose source the new
    // firmware has already overwritten, and copying it afresh would lose it for good.
    const int marker = pass.Run(DfuOperation::CheckMemsMarker, CheckMemsMarker);
    if (marker == kMarkerAbsent) {
        const int saved = pass.Run(DfuOperation::SaveMemsRecord, SaveMemsRecord);
        if (saved < kSaveDone)
            return pass.Fail(kCodeMemsRecord, DfuOperation::SaveMemsRecord, saved);
    } else if (marker != kMarkerPresent) {
        return pass.Fail(kCodeMemsRecord, DfuOperation::CheckMemsMarker, marker);
    }

    const bool fromText = !image.Text.empty();
    const int length = pass.Run(DfuOperation::LoadHexImage, [&] {
        return fromText ? LoadHexText(image.Text) : LoadHexImage(image.ResourceName);
    });
    if (length <= 0)
        return pass.Fail(kCodeBootLoaderImage, DfuOperation::LoadHexImage, length,
                         fromText ? std::string(" of the file") : " of \"" + image.ResourceName + "\"");

    if (pass.GivenUpBefore("the erase"))
        return kServicePassGivenUp;
    // Its own results and libusb's share values: the outcome says which it is.
    EraseOutcome erase;
    const int erased = pass.Run(
        DfuOperation::EraseSectors,
        [&] {
            erase = EraseSectorsOutcome(0, 1);
            return erase.Result;
        },
        [&] { return erase.Meaning(); });
    if (erased < 0)
        return pass.Fail(kCodeErase, DfuOperation::EraseSectors, erased);
    pass.Progress(5);

    if (pass.GivenUpBefore("programming"))
        return kServicePassGivenUp;
    const int programmed = pass.Run(DfuOperation::ProgramImage, ProgramImage);
    if (programmed < 0)
        return pass.Fail(kCodeProgram, DfuOperation::ProgramImage, programmed);
    pass.Progress(10);

    if (pass.GivenUpBefore("leaving DFU mode"))
        return kServicePassGivenUp;
    const int left = pass.Run(DfuOperation::LeaveDfu, LeaveDfu);
    if (left < kLeaveDone)
        return pass.Fail(kCodeLeave, DfuOperation::LeaveDfu, left);
    return 0;
}
