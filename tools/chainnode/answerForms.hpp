// answerForms: the forms a block answer takes by verbosity.
#pragma once

enum class BlockForm {
    Ids,                      // verbosity 1: "tx" lists ids
    Transactions,             // verbosity 2: "tx" lists transaction objects
    TransactionsWithPrevout,  // verbosity 3 (current dialect): inputs also carry "prevout"
};
