// The usage text, written straight to standard error.
#include <cstdio>
#include <string>

#include "Listings.h"
#include "Parameters.h"

namespace {

// Writes each text to standard error in list order, each followed by a newline. An empty text
// gives a blank line, which the lists below use to separate entries. Nothing is returned, so the
// caller never learns whether a write failed.
void writeLines(std::initializer_list<const char*> lines) {
    for (const char* line : lines)
        std::fprintf(stderr, "%s\n", line);
}

// Prints the parameters and commands sections of the full usage. Most of it is one fixed list. The
// --http and --https lines are printed on their own because their URLs come from _http_server_url
// and _https_server_url each time usage is shown.
void parametersAndCommands() {
    // Entries keep their text at a fixed column: the option in the first part, the description
    // after the dash, and continuation lines indented to the description column.
    writeLines({
        "  Parameters to commands:",
        "     -i <keldoran_directory>  - The Keldoran directory used for storage of ",
        "                                firmware files. [Default: ~/.keldoran ].",
        "     -b <build number>        - Build version of the firmware to transfer.",
        "                                [Default: latest version available].",
        "     -d <device>              - Device serial number of the device to access.",
        "     -t <transport type>      - communications method [USB,TCP,RECOVER].",
        "     -f <bird file>           - Firmware file to be transferred to device.",
        "     -r <router serial>       - indirect connection through router device",
        "     -s <serial port>         - name of serial port to use for recovery",
        "     -o <baud rate>           - baud rate for serial port (2400, 4800, 9600,",
        "                                19200, 38400, 57600, 115200, 230400)",
        "  Commands:",
        "     -B                       - list the Builds available for given device.",
        "",
        "     -L                       - list the local Builds available for given device.",
        "",
        "     -D                       - Discover devices that are currently connected.",
        "",
        "     -G                       - Get build file from the Keldoran server and",
        "                                store on local machine for download to device.",
        "                                Must specify a specific device [\"-d\" option].",
        "                                Default is to obtain the latest build for the",
        "                                given device, override with \"-b\" option.",
        "",
        "     -U                       - Update the firmware on device specified.",
        "                                Must specify a specific device [\"-d\" option].",
        "                                Default is to download the latest build for the",
        "                                given device, override with \"-b\" option or",
        "                                specify specific BIRD file using \"-f\" option.",
        "     -H or -h                 - Display extended usage information.",
        "",
    });
    // The string returned by _http_server_url is a temporary. Its c_str stays valid until the end
    // of the full expression, and the fprintf call lies inside that expression.
    std::fprintf(stderr, "     --http                   - Use HTTP for the update server (%s).\n",
                 _http_server_url().c_str());
    // The HTTPS line works the same way as the HTTP line above, with the URL from
    // _https_server_url.
    std::fprintf(stderr, "     --https                  - Use HTTPS for the update server (%s).\n",
                 _https_server_url().c_str());
    // This continuation is indented to the description column, so it reads as part of the --https
    // entry above it rather than as a new option.
    writeLines({"                                Recommended; HTTPS will be the default in the "
                "next major version."});
}

// Prints the extended parameters and commands. It runs only when _display_usage is called with
// both full and extendedBlock set.
void extended() {
    // This first part stops after the -u entry, because the default host on the next line has to
    // be formatted.
    writeLines({
        "  Extended Parameters:",
        "     -e                       - echoing of bytes enabled during recovery.",
        "",
        "     -m                       - Attemps to use UEIBytes for faster loading",
        "     -l 'log message'         - message to place in device history log",
        "     -k <filename>            - log messages written into given filename",
        "                                Default:[APP.log]",
        "     -u <host:port>           - The hostname and port of the update server",
    });
    // UPDATE_SERVER_HOST is passed to %s, so it must be a C string. The word port after the colon
    // is printed literally and is not replaced by a number.
    std::fprintf(stderr, "                                Default: %s:port\n", UPDATE_SERVER_HOST);
    // The -X entry prints bitmask values for the logging flags as fixed text. Nothing here reads
    // them from the DEBUG_ names.
    writeLines({
        "  Extended Commands:",
        "     -I                       - View stored device information.",
        "                                Must either use DISCOVER command [\"-D\"] or",
        "                                specify a specific device [\"-d\" option].",
        "",
        "     -OVERRIDE                - Override the model checks for BIRD firmware files.",
        "                                This option should only be used when authorized by",
        "                                Keldoran development engineers.",
        "",
        "     -N                       - Get fingerprint from a device, requires -s",
        "",
        "     -X <BIT_MASK>            - Bitmask for Logging",
        "                                DEBUG_Updater       0x00000001",
        "                                DEBUG_History       0x00000002",
        "                                DEBUG_Attributes    0x00000004",
        "                                DEBUG_BirdFile      0x00000008",
        "                                DEBUG_Network       0x00000010",
        "                                DEBUG_ServerComm    0x00000020",
        "",
        "                                DEBUG_Network       0x00000100",
        "                                DEBUG_Network_SR    0x00000200",
        "                                DEBUG_Network_FIRM  0x00000400",
        "",
        "                                DEBUG_NXPSerial     0x00001000",
        "                                DEBUG_NXPSerial_E   0x00002000",
        "                                DEBUG_NXPSerial_SR  0x00004000",
        "",
        "                                DEBUG_APP           0x00010000",
        "",
        "                                DEBUG_iMXSerial     0x10000000",
        "",
        "     -C                       - Check the given BIRDFILE",
        "",
    });
}

// Prints the sample command lines. They come last in every full usage, whether or not the extended
// section was shown.
void samples() {
    // Adjacent string literals join into a single element, so a long description prints as one
    // line. Where an element starts with spaces, it continues the entry above it in the second
    // column.
    writeLines({
        " Sample usage:",
        "",
        "-D                             Discover all devices connected by either USB or TCPIP.",
        "                               Records the device information into the settings for "
        "that device.",
        "",
        "-D -t USB                      Discover all the devices connected by USB. Records the",
        "                               device information into the settings for that device.",
        "",
        "-D -t USB -d 0F5849A           Discover settings of the specific device (serial number "
        "0x40F5849A)",
        "",
        "-G -d 40F5849A                 Get the latest firmware for the given device.",
        "                               Downloads the firmware file into the updater specific "
        "device directory.",
        "",
        "-U -d 40F5849A                 Update the firmware on the specific device.",
        "                               Without other options, this command will try to locate",
        "                               the latest firmware version to be used for updating the "
        "device.",
        "",
        "-G -d 40F5849A -b 99528558     Get the specified build's firmware for the given device.",
        "                               Downloads the firmware file into the updater's specific",
        "                               device directory with the build number as the filename.",
        "",
        "-G -U -d 40F5849A              Get the latest firmware for the given device.",
        "                               Downloads the firmware file into the updater specific",
        "                               device directory. After download, update the firmware",
        "                               using the latest release.",
        "",
        "-U -t RECOVER -s /dev/serial   Update the firmware as described above, but uses the "
        "serial interface",
        "                               in communicating with the device to install the latest "
        "firmware.",
        "",
        " Sample usage for network discovery and updates:",
        "",
        "-D -r D272031D                 Discover all devices connected to the I2C Tessaform "
        "network",
        "                               of the given routing device D272031D.",
        "",
        "-G -U -d 2181F0EE -r D272031D",
        "                               Get and Update to the latest firmware for device 2181F0EE",
        "                               indirectly through routing device D272031D.",
        "",
    });
}

} // namespace

// Shows usage in stages. The synopsis is always printed. When full is set, the parameters and
// commands follow, then the extended section if extendedBlock is set, then the samples. For
// example, (true, false) prints only the synopsis, because extendedBlock matters only once full is
// true.
void _display_usage(bool extendedBlock, bool full) {
    // The program name in the synopsis is the literal "Updater", passed to the single %s. It is
    // not taken from the command line the program was started with.
    std::fprintf(stderr,
                 "\nApplication Usage:\n%s <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n"
                 "    [-d serial_num]\n    [-t transport] [-r router_serial]\n"
                 "    [-s serial_port] [-o baud_rate]\n\n"
                 "  Tessaform Update and Maintenance Application\n"
                 "    -H -h or --help for full usage information.\n\n",
                 "Updater");
    // Without full, the caller gets only the synopsis. The synopsis itself points to -H, -h and
    // --help for the rest.
    if (!full) return;
    // The order of the three calls below sets the order of the sections on standard error:
    // parameters and commands first, then the extended section, then the samples.
    parametersAndCommands();
    // The extended section goes between the ordinary commands and the samples, so the samples stay
    // at the end either way.
    if (extendedBlock) extended();
    samples();
}
