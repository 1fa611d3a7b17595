/*
 * Sorts a failed transfer into a fault class for TRetryBudget::Next. 502, 503 and 504 answers and
 * connect, send or receive failures may pass, a time-out is kept apart, and anything else is
 * final.
 */
#include "uRetryPolicy.h"

#include "uNetError.h"

TTransferFault FaultOf(const std::exception& AError)
{
    if (const auto* status = dynamic_cast<const EHttpStatusError*>(&AError)) {
        const int code = status->Status();
        return code == 502 || code == 503 || code == 504 ? TTransferFault::Passing : TTransferFault::Final;
    }
    const auto* net = dynamic_cast<const ENetError*>(&AError);
    if (net == nullptr) {
        return TTransferFault::Final;
    }
    // Every other failure kind breaks out to Final.
    switch (net->Failure()) {
    case TNetFailure::Connect:
    case TNetFailure::Send:
    case TNetFailure::Recv:
        return TTransferFault::Passing;
    case TNetFailure::TimedOut:
        return TTransferFault::TimedOut;
    case TNetFailure::Url:
    case TNetFailure::Resolve:
    case TNetFailure::Protocol:
    case TNetFailure::HttpStatus:
    case TNetFailure::Socks:
    case TNetFailure::HttpProxy:
    case TNetFailure::Tls:
    case TNetFailure::TooLarge:
        break;
    }
    return TTransferFault::Final;
}
