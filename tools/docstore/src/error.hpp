// error: the error value every fallible docstore call returns, carrying a
// MongoDB error code so that it can be sent to a client as it is.
#pragma once

#include <string>
#include <string_view>

namespace docstore {

// MongoDB's numeric error codes, named as the server names them.
enum class ErrorCode : int {
    None = 0,
    InternalError = 1,
    BadValue = 2,
    FailedToParse = 9,
    Unauthorized = 13,
    TypeMismatch = 14,
    Overflow = 15,
    InvalidLength = 16,
    IllegalOperation = 20,
    InvalidBSON = 22,
    NamespaceNotFound = 26,
    IndexNotFound = 27,
    PathNotViable = 28,
    CannotBackfillArray = 34,
    ConflictingUpdateOperators = 40,
    NotSingleValueField = 54,
    CursorNotFound = 43,
    NamespaceExists = 48,
    DollarPrefixedFieldName = 52,
    InvalidIdField = 53,
    EmptyFieldName = 56,
    CommandNotFound = 59,
    UnknownReplWriteConcern = 79,
    ImmutableField = 66,
    CannotCreateIndex = 67,
    InvalidOptions = 72,
    InvalidNamespace = 73,
    IndexOptionsConflict = 85,
    IndexKeySpecsConflict = 86,
    CommandNotSupported = 115,
    QueryPlanKilled = 175,
    InvalidIndexSpecificationOption = 197,
    IllegalOpMsgFlag = 223,
    NotImplemented = 238,
    APIVersionError = 322,
    UnsupportedOpQueryCommand = 352,
    BSONObjectTooLarge = 10334,
    DuplicateKey = 11000,
    BadSortOrder = 15975,
    DocumentTooLargeAfterUpdate = 17419,
    ProjectionPathCollision = 31249,
    ProjectionMixed = 31254,
    UnrecognizedPipelineStage = 40324,
    IDLDuplicateField = 40413,
    IDLUnknownField = 40415,
    IDLFailedToParse = 40414,
    MissingDatabase = 40571,
    OpQueryRemoved = 5739101,
};

// The codeName MongoDB sends beside `code` ("Location<code>" for unnamed codes).
std::string codeName(ErrorCode code);

// Empty (code None) on success. Dropping one is a compile error.
struct [[nodiscard]] Error {
    ErrorCode code = ErrorCode::None;
    std::string message;

    bool ok() const { return code == ErrorCode::None; }
    static Error none() { return {}; }
};

inline Error makeError(ErrorCode code, std::string message) { return Error{code, std::move(message)}; }

}  // namespace docstore
