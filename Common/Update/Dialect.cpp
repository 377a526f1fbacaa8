/*
 * Builds the dialect object for a DialectKind, bound to the given connection.
 */
#include "Common/Update/Dialect.h"

#include "Common/Update/QR7Dialect.h"
#include "Common/Update/StandardDialect.h"

namespace velk {

std::unique_ptr<Dialect> MakeDialect(DialectKind kind, MidiConnection* link)
{
    switch (kind) {
    case DialectKind::QR7:
        return std::make_unique<QR7Dialect>(link);
    case DialectKind::Standard:
        break;
    }
    // Standard and any value outside the enum both end here, so a dialect is always returned.
    return std::make_unique<StandardDialect>(link);
}

}  // namespace velk
