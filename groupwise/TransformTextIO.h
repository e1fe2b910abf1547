#ifndef VQX_GROUPWISE_TRANSFORMTEXTIO_H
#define VQX_GROUPWISE_TRANSFORMTEXTIO_H

// The toolkit's text transform format under any file name: transform files of
// a groupwise registration are named from image names ("brain.nii.gz" gives
// "brain.niitxt"), which the toolkit's own plug-in does not recognise.

#include "itkAffineTransform.h"
#include "itkObjectFactoryBase.h"
#include "itkTxtTransformIO.h"

#include <string>

namespace groupwise
{

class TransformTextIO : public itk::TxtTransformIOTemplate<double>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(TransformTextIO);
  using Self = TransformTextIO;
  using Superclass = itk::TxtTransformIOTemplate<double>;
  using Pointer = itk::SmartPointer<Self>;

  itkNewMacro(Self);
  itkTypeMacro(TransformTextIO, TxtTransformIOTemplate);

  /** True for a file whose first line begins "#Insight Transform File". */
  bool CanReadFile(const char * fileName) override;

protected:
  TransformTextIO() = default;
  ~TransformTextIO() override = default;
};

class TransformTextIOFactory : public itk::ObjectFactoryBase
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(TransformTextIOFactory);
  using Self = TransformTextIOFactory;
  using Superclass = itk::ObjectFactoryBase;
  using Pointer = itk::SmartPointer<Self>;

  itkFactorylessNewMacro(Self);
  itkTypeMacro(TransformTextIOFactory, ObjectFactoryBase);

  const char * GetITKSourceVersion() const override;
  const char * GetDescription() const override;

protected:
  TransformTextIOFactory();
  ~TransformTextIOFactory() override = default;
};

/** Makes the text transform plug-in read files of any name (once per process). */
void registerTransformTextIO();

/** Writes one affine transform as a text transform file with 12 significant
 * digits; throws itk::ExceptionObject when the file cannot be opened or the
 * write fails. */
void writeAffineTransformFile(const itk::AffineTransform<double, 3> & transform, const std::string & path);

} // namespace groupwise

#endif
