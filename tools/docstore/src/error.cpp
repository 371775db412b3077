/*
 * Maps an error code to the text sent beside it in a reply. Codes with a symbolic name return it
 * from the switch, and the rest fall through to a name made from the number. The function keeps no
 * state and cannot fail for an unknown code.
 */
#include "error.hpp"

#include <string>

namespace docstore {

// The strings are part of what clients see, so renaming an enumerator must leave its string alone.
// An enumerator added to ErrorCode needs a case here, either with its name or in the group that
// breaks out of the switch.
std::string codeName(ErrorCode code) {
    // There is no default label, which lets compilers that check enum switches warn about an
    // enumerator with no case. Two listed enumerators given the same number would not compile, as
    // their cases would collide.
    switch (code) {
        // The one name that differs from its enumerator: success is spelt "OK".
        case ErrorCode::None: return "OK";
        case ErrorCode::InternalError: return "InternalError";
        case ErrorCode::BadValue: return "BadValue";
        case ErrorCode::FailedToParse: return "FailedToParse";
        case ErrorCode::Unauthorized: return "Unauthorized";
        case ErrorCode::TypeMismatch: return "TypeMismatch";
        case ErrorCode::Overflow: return "Overflow";
        case ErrorCode::InvalidLength: return "InvalidLength";
        case ErrorCode::IllegalOperation: return "IllegalOperation";
        case ErrorCode::InvalidBSON: return "InvalidBSON";
        case ErrorCode::NamespaceNotFound: return "NamespaceNotFound";
        case ErrorCode::IndexNotFound: return "IndexNotFound";
        case ErrorCode::PathNotViable: return "PathNotViable";
        case ErrorCode::CannotBackfillArray: return "CannotBackfillArray";
        case ErrorCode::ConflictingUpdateOperators: return "ConflictingUpdateOperators";
        case ErrorCode::NotSingleValueField: return "NotSingleValueField";
        case ErrorCode::CursorNotFound: return "CursorNotFound";
        case ErrorCode::NamespaceExists: return "NamespaceExists";
        case ErrorCode::DollarPrefixedFieldName: return "DollarPrefixedFieldName";
        case ErrorCode::InvalidIdField: return "InvalidIdField";
        case ErrorCode::EmptyFieldName: return "EmptyFieldName";
        case ErrorCode::CommandNotFound: return "CommandNotFound";
        case ErrorCode::UnknownReplWriteConcern: return "UnknownReplWriteConcern";
        case ErrorCode::ImmutableField: return "ImmutableField";
        case ErrorCode::CannotCreateIndex: return "CannotCreateIndex";
        case ErrorCode::InvalidOptions: return "InvalidOptions";
        case ErrorCode::InvalidNamespace: return "InvalidNamespace";
        case ErrorCode::IndexOptionsConflict: return "IndexOptionsConflict";
        case ErrorCode::IndexKeySpecsConflict: return "IndexKeySpecsConflict";
        case ErrorCode::CommandNotSupported: return "CommandNotSupported";
        case ErrorCode::QueryPlanKilled: return "QueryPlanKilled";
        case ErrorCode::InvalidIndexSpecificationOption: return "InvalidIndexSpecificationOption";
        case ErrorCode::IllegalOpMsgFlag: return "IllegalOpMsgFlag";
        case ErrorCode::NotImplemented: return "NotImplemented";
        case ErrorCode::APIVersionError: return "APIVersionError";
        case ErrorCode::UnsupportedOpQueryCommand: return "UnsupportedOpQueryCommand";
        case ErrorCode::BSONObjectTooLarge: return "BSONObjectTooLarge";
        case ErrorCode::DuplicateKey: return "DuplicateKey";
        case ErrorCode::IDLDuplicateField: return "IDLDuplicateField";
        case ErrorCode::IDLUnknownField: return "IDLUnknownField";
        case ErrorCode::IDLFailedToParse: return "IDLFailedToParse";
        // These codes share the numeric form, for example BadSortOrder, 15975, becomes
        // "Location15975". They are listed rather than left out so that the switch names the whole
        // enum.
        case ErrorCode::BadSortOrder:
        case ErrorCode::DocumentTooLargeAfterUpdate:
        case ErrorCode::ProjectionPathCollision:
        case ErrorCode::ProjectionMixed:
        case ErrorCode::UnrecognizedPipelineStage:
        case ErrorCode::MissingDatabase:
        case ErrorCode::OpQueryRemoved:
            break;
    }
    // A number cast to ErrorCode that matches no enumerator ends here as well, so 5 would give
    // "Location5". The cast is needed because a scoped enum does not convert to int by itself.
    return "Location" + std::to_string(static_cast<int>(code));
}

}  // namespace docstore
