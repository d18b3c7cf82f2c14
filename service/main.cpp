#include "service/program_entry.h"
#include "support/logger.h"

int main(int argc, char **argv)
{
    // First object: the logger runs before the entry's first line and after the host is gone.
    vq::LoggerLifetime logger;
    return RunVQservice(argc, argv);
}
