#pragma once

#include <QList>
#include <QObject>

namespace vq
{

// The owner's children of one kind, in creation order (the engine walks its owner trees so).
template <class T> QList<T *> ownedOf(const QObject *owner)
{
    QList<T *> result;
    for (QObject *object : owner->children()) {
        if (auto *typed = qobject_cast<T *>(object))
            result.append(typed);
    }
    return result;
}

} // namespace vq
