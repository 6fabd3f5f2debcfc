/* Sends a short message through the SMTP relay named on the command line and
 * prints the result code with its English text.
 *
 *   send_message HOST [FROM] [TO]
 */
#include <stdio.h>

#include <tessik32.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s HOST [FROM] [TO]\n", argv[0]);
        return 2;
    }
    const char *from = argc > 2 ? argv[2] : "example@localhost";
    const char *to = argc > 3 ? argv[3] : "postmaster@localhost";
    uint32_t code = SendSMTPMessage(argv[1], from, to, "tessik32 example",
                                    "Hello from the example program.\r\n");
    char text[512];
    if (TessikFormatMessage(code, text, sizeof text) != 1) text[0] = '\0';
    printf("%u: %s\n", (unsigned)code, text);
    return code == 0 ? 0 : 1;
}
