// A stand-in for udevadm, built as "udevadm" into the folder that the root broker puts
// first on PATH for the programs it runs as root. It plays udev for the simulated
// world: "trigger" of the boot loader (0483:df11) or of the Tolvane device
// (7c4e:000a) applies the rules in /etc/udev/rules.d (in the broker's namespace, the
// test rules folder): when a rule there tags that device with "uaccess", the user at
// the seat gets the device, and the stand-in tells the world "grant dfu" or "grant
// hid" through its control socket ($TOLVANE_SIM_CONTROL). "control --reload-rules"
// and every other call succeed without effect. Each call is appended as one line of
// its arguments to $TOLVANE_UDEVADM_LOG when set, followed by " -> grant DEV" for
// each grant it sent.
#include "SimClient.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// True when a rules file holds a line that matches the USB device by its ids and
// tags it for uaccess.
bool RuleGrants(const std::string &vendor, const std::string &product)
{
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/etc/udev/rules.d", error)) {
        if (entry.path().extension() != ".rules")
            continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("#"))
                continue;
            if (line.find("SUBSYSTEM==\"usb\"") != std::string::npos &&
                line.find("ATTR{idVendor}==\"" + vendor + "\"") != std::string::npos &&
                line.find("ATTR{idProduct}==\"" + product + "\"") != std::string::npos &&
                line.find("TAG+=\"uaccess\"") != std::string::npos)
                return true;
        }
    }
    return false;
}

bool Has(const std::vector<std::string> &args, const std::string &wanted)
{
    for (const std::string &a : args)
        if (a == wanted)
            return true;
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string line;
    for (const std::string &a : args)
        line += (line.empty() ? "" : " ") + a;

    int status = 0;
    if (!args.empty() && args[0] == "trigger") {
        struct Device {
            const char *vendor, *product, *name;
        };
        for (const Device &d : {Device {"0483", "df11", "dfu"}, Device {"7c4e", "000a", "hid"}}) {
            if (!Has(args, "--attr-match=idVendor=" + std::string(d.vendor)) ||
                !Has(args, "--attr-match=idProduct=" + std::string(d.product)) || !RuleGrants(d.vendor, d.product))
                continue;
            if (!sim::SimClient::Available()) {
                std::fprintf(stderr, "udevadm (stand-in): no simulated world to tell\n");
                status = 1;
                continue;
            }
            try {
                sim::SimClient world;
                world.Command(std::string("grant ") + d.name);
                line += std::string(" -> grant ") + d.name;
            } catch (const std::exception &e) {
                // udev's trigger of a device that is not there does nothing and
                // succeeds; the boot loader's grant holds for later plugs too, so
                // its failure is the world's.
                std::fprintf(stderr, "udevadm (stand-in): %s\n", e.what());
                if (std::string(d.name) == "dfu")
                    status = 1;
            }
        }
    }
    if (const char *log = std::getenv("TOLVANE_UDEVADM_LOG"); log && *log)
        std::ofstream(log, std::ios::app) << line << "\n";
    return status;
}
